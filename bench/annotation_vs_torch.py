"""Cost of one annotation range from Python, in one run:

  qvprof   _qvprof.annotation_begin + annotation_end, profiling started
  torch    torch.autograd.profiler.record_function entered and exited while
           torch.profiler.profile() is active
  floor    two calls of empty Python functions with the same arguments

Prints nanoseconds per range (best of several rounds) and the ratios.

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
    args = parser.parse_args()
    torch.set_num_threads(1)

    out = tempfile.mkdtemp(prefix="qvprof-bench-")
    config = _qvprof.Config()
    config.profiler = {"EnableCuda": "0", "EnablePerf": "0", "BucketCount": "16",
                       "BucketSizeMB": "4", "RecordFile": os.path.join(out, "bench_%p")}
    profiler = _qvprof.QVProfiler.instance()
    for status in (profiler.configure(config), profiler.start_profiling()):
        if repr(status) != "OK":
            sys.exit("profiler: %r" % status)

    floor = best_ns(floor_loop, args.n, args.rounds)
    ours = best_ns(qvprof_loop, args.n, args.rounds)
    with torch.profiler.profile():
        theirs = best_ns(torch_loop, max(1000, args.n // 10), args.rounds)
    profiler.stop_profiling()

    print("ns per begin/end range (best of %d rounds):" % args.rounds)
    print("  empty Python call pair (floor)          %8.1f" % floor)
    print("  _qvprof annotation_begin/end            %8.1f" % ours)
    print("  torch record_function under profile()   %8.1f" % theirs)
    print("ratios:")
    print("  _qvprof / torch   %6.3f  (1/%.0f; goal <= 1/20)" % (ours / theirs, theirs / ours))
    print("  _qvprof / floor   %6.2f   (goal <= 4)" % (ours / floor))
    shutil.rmtree(out, ignore_errors=True)


if __name__ == "__main__":
    main()
