"""CPU time and wake-ups of idle forked children of a profiled process, as
DataLoader-style workers that sleep between batches.

For each setting (fork-follow on, where every child records a trace of its
own and runs the profiler's threads; fork-follow off, the floor, where the
children record nothing), a fresh interpreter configures and starts the
profiler, forks --children children that set a few annotations and sleep,
lets them settle, and then reads every thread of every child from /proc over
--window seconds: the context switches (each one a wake-up of a thread that
slept) and the CPU time. Prints per-child figures, the profiler's threads by
name, and the ratio against the floor.

    PYTHONPATH=build/python python3 bench/fork_child_idle.py
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.append(os.path.join(os.path.dirname(HERE), "build", "python"))  # after PYTHONPATH
TICK = os.sysconf("SC_CLK_TCK")


def thread_figures(pid):
    """{tid: (name, switches, cpu seconds)} of every thread of pid."""
    out = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        base = "/proc/%d/task/%s/" % (pid, tid)
        try:
            with open(base + "comm") as f:
                name = f.read().strip()
            switches = 0
            with open(base + "status") as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        switches += int(line.split()[1])
            try:  # nanoseconds on the CPU, where the kernel keeps them
                with open(base + "schedstat") as f:
                    cpu = int(f.read().split()[0]) / 1e9
            except OSError:
                with open(base + "stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                cpu = (int(fields[11]) + int(fields[12])) / TICK
        except OSError:
            continue
        out[tid] = (name, switches, cpu)
    return out


def measure(args):
    import _qvprof
    out = tempfile.mkdtemp(prefix="qvp_forkidle_")
    try:
        config = _qvprof.Config()
        config.profiler = {"EnableCuda": "0", "EnablePerf": "0", "BucketCount": "8",
                           "BucketSizeMB": "1",
                           "EnableForkFollow": "1" if args.mode == "follow" else "0",
                           "RecordFile": os.path.join(out, "trace_%p")}
        profiler = _qvprof.QVProfiler.instance()
        for status in (profiler.configure(config), profiler.start_profiling()):
            if repr(status) != "OK":
                sys.exit("profiler: %r" % status)
        children = []
        for _ in range(args.children):
            r, w = os.pipe()
            pid = os.fork()
            if pid == 0:
                os.close(w)
                for _ in range(100):
                    _qvprof.annotation_end(_qvprof.annotation_begin("batch"))
                os.read(r, 1)  # idle until the parent closes its end
                os._exit(0)
            os.close(r)
            children.append((pid, w))
        time.sleep(args.settle)
        before = {pid: thread_figures(pid) for pid, _ in children}
        time.sleep(args.window)
        after = {pid: thread_figures(pid) for pid, _ in children}
        for _, w in children:
            os.close(w)
        for pid, _ in children:
            os.waitpid(pid, 0)
        profiler.stop_profiling()
        by_name, wakeups, cpu = {}, 0, 0.0
        for pid, _ in children:
            for tid, (name, sw, c) in after[pid].items():
                sw0, c0 = before[pid].get(tid, (name, 0, 0.0))[1:]
                wakeups += sw - sw0
                cpu += c - c0
                n = by_name.setdefault(name, [0, 0.0])
                n[0] += sw - sw0
                n[1] += c - c0
        per = args.children * args.window
        print(json.dumps({"wakeups_per_child_s": wakeups / per, "cpu_pct_per_child": 100 * cpu / per,
                          "threads": {k: [v[0] / per, 100 * v[1] / per] for k, v in by_name.items()}}))
    finally:
        shutil.rmtree(out, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--children", type=int, default=8)
    ap.add_argument("--settle", type=float, default=1.0, help="seconds before measuring")
    ap.add_argument("--window", type=float, default=10.0, help="seconds measured")
    ap.add_argument("--mode", choices=("follow", "floor"), help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.mode:
        measure(args)
        return
    results = {}
    for mode in ("floor", "follow"):
        cmd = [sys.executable, os.path.abspath(__file__), "--mode", mode, "--children",
               str(args.children), "--settle", str(args.settle), "--window", str(args.window)]
        r = subprocess.run(cmd, capture_output=True, text=True, check=True)
        results[mode] = json.loads(r.stdout.strip().splitlines()[-1])
    print("%d idle children, measured over %.1f s after %.1f s" % (args.children, args.window,
                                                                     args.settle))
    for mode, label in (("floor", "fork-follow off (floor)"), ("follow", "fork-follow on")):
        r = results[mode]
        print("  %-24s %7.2f wake-ups/s per child  %7.4f %% of a core per child"
              % (label, r["wakeups_per_child_s"], r["cpu_pct_per_child"]))
        for name, (w, c) in sorted(r["threads"].items()):
            print("      thread %-16s %7.2f wake-ups/s  %7.4f %%" % (name, w, c))
    extra_w = results["follow"]["wakeups_per_child_s"] - results["floor"]["wakeups_per_child_s"]
    extra_c = results["follow"]["cpu_pct_per_child"] - results["floor"]["cpu_pct_per_child"]
    print("  following costs %+.2f wake-ups/s and %+.4f %% of a core per idle child (goal: at most"
          " 1 wake-up/s and 0.05 %%)" % (extra_w, extra_c))
    print("  goal %s" % ("met" if extra_w <= 1.0 and extra_c <= 0.05 else "MISSED"))


if __name__ == "__main__":
    main()
