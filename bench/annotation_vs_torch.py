"""Cost of one annotation range from Python, in one run, with the profiler's
default configuration (32 buffers of 64 MB, default compression):

  qvprof   _qvprof.annotation_begin + annotation_end, profiling started
  torch    torch.autograd.profiler.record_function entered and exited while
           torch.profiler.profile() is active
  floor    two calls of empty Python functions with the same arguments

"fresh" is the mean over the first --fresh ranges right after configure and
start (the first touch of every pool page they write included); "warm" is
the best of several rounds afterwards. Also prints the growth of resident
memory over the fresh ranges, in MB and in pool buffers.

    PYTHONPATH=build/python python3 bench/annotation_vs_torch.py
"""

import argparse
import os
import shutil
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.append(os.path.join(os.path.dirname(HERE), "build", "python"))  # after PYTHONPATH

import _qvprof  # noqa: E402
import torch  # noqa: E402
from torch.autograd.profiler import record_function  # noqa: E402

BUFFER_MB = 64  # the default buffer size


def resident_mb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / float(1 << 20)


def best_ns(loop, n, rounds):
    """Best time per iteration of loop(n) over several rounds, in ns."""
    best = float("inf")
    for _ in range(rounds):
        t0 = time.perf_counter_ns()
        loop(n)
        best = min(best, (time.perf_counter_ns() - t0) / n)
    return best


def empty_begin(text):
    return 0


def empty_end(corr):
    pass


def floor_loop(n):
    b, e = empty_begin, empty_end
    for _ in range(n):
        e(b("step"))


def qvprof_loop(n):
    b, e = _qvprof.annotation_begin, _qvprof.annotation_end
    for _ in range(n):
        e(b("step"))


def torch_loop(n):
    for _ in range(n):
        with record_function("step"):
            pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--n", type=int, default=200000, help="ranges per round (torch: n/10)")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--fresh", type=int, default=10000000,
                        help="ranges timed from a fresh pool")
    args = parser.parse_args()
    torch.set_num_threads(1)

    out = tempfile.mkdtemp(prefix="qvprof-bench-")
    config = _qvprof.Config()
    config.profiler = {"EnableCuda": "0", "EnablePerf": "0",
                       "RecordFile": os.path.join(out, "bench_%p")}
    rss0 = resident_mb()
    profiler = _qvprof.QVProfiler.instance()
    for status in (profiler.configure(config), profiler.start_profiling()):
        if repr(status) != "OK":
            sys.exit("profiler: %r" % status)

    chunk = max(1, args.fresh // 10)
    t0 = time.perf_counter_ns()
    chunks = []
    for _ in range(args.fresh // chunk):
        c0 = time.perf_counter_ns()
        qvprof_loop(chunk)
        chunks.append((time.perf_counter_ns() - c0) / chunk)
    fresh = (time.perf_counter_ns() - t0) / (chunk * len(chunks))
    growth = resident_mb() - rss0

    floor = best_ns(floor_loop, args.n, args.rounds)
    warm = best_ns(qvprof_loop, args.n, args.rounds)
    with torch.profiler.profile():
        theirs = best_ns(torch_loop, max(1000, args.n // 10), args.rounds)
    profiler.stop_profiling()

    print("ns per begin/end range:")
    print("  empty Python call pair (floor, best of %d)      %8.1f" % (args.rounds, floor))
    print("  _qvprof fresh pool (mean of first %d)     %8.1f" % (chunk * len(chunks), fresh))
    print("    per %d: %s" % (chunk, " ".join("%.0f" % c for c in chunks)))
    print("  _qvprof warm pool (best of %d)                  %8.1f" % (args.rounds, warm))
    print("  torch record_function under profile() (best)    %8.1f" % theirs)
    print("resident memory growth over the fresh ranges: %.0f MB (%.2f buffers of %d MB)"
          % (growth, growth / BUFFER_MB, BUFFER_MB))
    print("ratios (goals: <= 1/20 of torch, <= 4x floor):")
    for name, ours in (("fresh", fresh), ("warm", warm)):
        print("  %-5s  / torch %6.3f (1/%.0f)   / floor %5.2f"
              % (name, ours / theirs, theirs / ours, ours / floor))
    shutil.rmtree(out, ignore_errors=True)


if __name__ == "__main__":
    main()
