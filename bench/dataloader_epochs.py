"""Epoch times of a PyTorch DataLoader whose workers end at each epoch's end
(the default: not persistent), with the profiler's fork following on against
the same loader with it off, CPU sampling off and on.

Each setting runs in a fresh interpreter: it configures and starts the
profiler, then runs --epochs epochs of a DataLoader with --workers workers
over items that each make one annotation pair, and stops. Every epoch forks
the workers anew and ends them; with fork following on, each worker records
a trace of its own and writes what it holds as it ends. Prints the median
and the spread of the epoch times (the first epoch, which warms up the
interpreter and the page cache, is left out), the median's difference to
fork following off with the same sampling, the annotations found in the
workers' traces, and the profiler's WARNING lines (there should be none).

    PYTHONPATH=build/python python3 bench/dataloader_epochs.py
"""

import argparse
import glob
import os
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.append(os.path.join(REPO, "build", "python"))  # after PYTHONPATH
sys.path.append(os.path.join(REPO, "examples"))
sys.path.append(os.path.join(REPO, "tests", "python"))

SCRIPT = r"""
import os, sys, time
import _qvprof, torch
from torch.utils.data import DataLoader, Dataset
out, follow, sampling, workers, epochs, items = sys.argv[1:7]
P = _qvprof.QVProfiler.instance()
c = _qvprof.Config()
c.profiler = {"BucketCount": "8", "BucketSizeMB": "4", "EnableCuda": "0",
              "EnablePerf": sampling, "EnableForkFollow": follow,
              "RecordFile": out + "/t_%p"}
c.perf = {"EventConfigs": "1,0,1000000,743,0,0,0"}
print("configure", P.configure(c), "start", P.start_profiling(), flush=True)
class Items(Dataset):
    def __len__(self):
        return int(items)
    def __getitem__(self, i):
        _qvprof.annotation_end(_qvprof.annotation_begin("item"))
        return torch.tensor([float(i)])
loader = DataLoader(Items(), batch_size=10, num_workers=int(workers))
for epoch in range(int(epochs)):
    t0 = time.monotonic()
    total = sum(float(b.sum()) for b in loader)
    print("epoch %.4f" % (time.monotonic() - t0), flush=True)
print("stop", P.stop_profiling(), "parent", os.getpid(), flush=True)
"""


def run(follow, sampling, args):
    import trace_decoder as td
    with tempfile.TemporaryDirectory() as out:
        env = dict(os.environ, PYTHONUNBUFFERED="1")
        env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
        r = subprocess.run([sys.executable, "-c", SCRIPT, out, follow, sampling,
                            str(args.workers), str(args.epochs), str(args.items)],
                           capture_output=True, text=True, env=env, timeout=600)
        if r.returncode != 0 or "stop OK" not in r.stdout:
            sys.exit("the scenario failed:\n%s\n%s" % (r.stdout, r.stderr[-3000:]))
        times = [float(l.split()[1]) for l in r.stdout.splitlines() if l.startswith("epoch ")]
        parent = int(r.stdout.split("parent")[1].split()[0])
        found = 0
        for path in glob.glob(os.path.join(out, "*.qvpraw")):
            if os.path.basename(path).startswith("t_%d_" % parent):
                continue
            anns = td.annotations(td.read_trace(path, complete=False))
            found += sum(1 for a in anns if a.kind == td.BEGIN and a.text == b"item")
        warnings = [l for l in r.stderr.splitlines() if l.startswith("LOG(WARNING)")]
        return times[1:], found, warnings


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--workers", type=int, default=4)
    ap.add_argument("--epochs", type=int, default=7)
    ap.add_argument("--items", type=int, default=1000)
    args = ap.parse_args()
    from perf_probe import perf_events_missing
    samplings = ["0"]
    why = perf_events_missing()
    if why:
        print("CPU sampling on not measured: %s" % why)
    else:
        samplings.append("1")
    print("%d workers, %d items per epoch, %d epochs (the first left out)"
          % (args.workers, args.items, args.epochs))
    for sampling in samplings:
        print("CPU sampling %s" % ("on (cpu-clock every 1 ms)" if sampling == "1" else "off"))
        floor = None
        for follow in ("0", "1"):
            times, found, warnings = run(follow, sampling, args)
            median = statistics.median(times)
            line = "  fork-follow %-3s epoch median %.3f s (%.3f to %.3f s)" % (
                "on" if follow == "1" else "off", median, min(times), max(times))
            if floor is None:
                floor = median
            else:
                line += ", %+.3f s against off; %d of %d item annotations in the workers' " \
                        "traces" % (median - floor, found, args.items * args.epochs)
            print(line)
            for w in warnings:
                print("    " + w)
            if not warnings:
                print("    no WARNING")


if __name__ == "__main__":
    main()
