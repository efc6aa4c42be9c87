"""Latency of os.fork in a Python process, with the profiler active against
the same process without it, as a DataLoader that forks workers meets it.

Each case runs in a fresh interpreter (the profiler lives once per process):
  - "without": the module is imported, nothing configured;
  - "active, children idle": configured with its default pool, started,
    fork following off;
  - "active, children follow": the same with fork following on (each child
    starts a trace of its own before os.fork returns in it).
The parent annotates between forks, as a training loop would. Each fork is
timed in the parent (the call until it returns there) and in the child (the
call until it returns there, through the child's fork handlers); the child
leaves with os._exit at once. Printed: the median and 90th percentile of
both, and the ratio of each median to the one without the profiler.

    PYTHONPATH=build/python python3 bench/fork_latency.py [--forks 200]
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile

CHILD = r"""
import json, os, sys, time
import _qvprof
mode, forks, out = sys.argv[1], int(sys.argv[2]), sys.argv[3]
if mode != "without":
    c = _qvprof.Config()
    c.profiler = {"EnableCuda": "0", "EnablePerf": "0",
                  "EnableForkFollow": "1" if mode == "follow" else "0",
                  "RecordFile": os.path.join(out, "trace_%p")}
    P = _qvprof.QVProfiler.instance()
    for status in (P.configure(c), P.start_profiling()):
        assert repr(status).endswith("OK"), repr(status)
parent, child = [], []
r, w = os.pipe()
for i in range(forks):
    for _ in range(100):
        _qvprof.annotation_end(_qvprof.annotation_begin("step"))
    t0 = time.perf_counter_ns()
    pid = os.fork()
    t1 = time.perf_counter_ns()
    if pid == 0:
        os.write(w, (str(t1 - t0) + "\n").encode())
        os._exit(0)
    parent.append(t1 - t0)
    os.waitpid(pid, 0)
os.close(w)
data = b""
while True:
    chunk = os.read(r, 65536)
    if not chunk:
        break
    data += chunk
child = [int(x) for x in data.split()]
print(json.dumps({"parent": parent, "child": child}))
"""


def run(mode, forks, env):
    with tempfile.TemporaryDirectory(prefix="qvp_forklat_") as out:
        r = subprocess.run([sys.executable, "-c", CHILD, mode, str(forks), out],
                           capture_output=True, text=True, env=env, timeout=600)
        if r.returncode != 0:
            sys.exit("%s failed:\n%s" % (mode, r.stderr[-2000:]))
        return json.loads(r.stdout.strip().splitlines()[-1])


def pct(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p))]


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--forks", type=int, default=200)
    args = ap.parse_args()
    env = dict(os.environ)
    env.setdefault("QVPROF_MIN_LOG_LEVEL", "2")
    results = {}
    for mode in ("without", "idle", "follow"):
        results[mode] = run(mode, args.forks, env)
    base_p = statistics.median(results["without"]["parent"])
    base_c = statistics.median(results["without"]["child"])
    names = {"without": "without the profiler", "idle": "active, children idle",
             "follow": "active, children follow"}
    print("os.fork latency over %d forks (microseconds)" % args.forks)
    print("%-26s %12s %10s %12s %10s %9s %9s" %
          ("", "parent med", "p90", "child med", "p90", "x parent", "x child"))
    for mode, r in results.items():
        pm, cm = statistics.median(r["parent"]), statistics.median(r["child"])
        print("%-26s %12.1f %10.1f %12.1f %10.1f %9.2f %9.2f" %
              (names[mode], pm / 1e3, pct(r["parent"], 0.9) / 1e3, cm / 1e3,
               pct(r["child"], 0.9) / 1e3, pm / base_p, cm / base_c))


if __name__ == "__main__":
    main()
