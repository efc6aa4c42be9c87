"""Private dirty memory of idle forked children of a profiled process, as
DataLoader-style workers that sleep most of the time.

The parent configures the profiler with its default pool (32 buffers of
64 MB), starts it, sets a few annotations, and forks --children children one
after the other. Each child sets a few annotations of its own and sleeps.
After --settle seconds the parent reads every child's Private_Dirty and
Shared_Dirty from /proc/<pid>/smaps_rollup, prints them, and lets the
children end.

With --gap the parent's writer has time between two forks to prepare its own
current and next buffers again, which copies them in the parent and leaves
the original pages to the child forked last: each child then holds them
privately, whether it follows the fork or not.

    PYTHONPATH=build/python python3 bench/fork_child_memory.py
    PYTHONPATH=build/python python3 bench/fork_child_memory.py --no-follow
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


def rollup_kb(pid, key):
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def annotate(n, text):
    for _ in range(n):
        _qvprof.annotation_end(_qvprof.annotation_begin(text))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--children", type=int, default=4)
    ap.add_argument("--settle", type=float, default=3.0,
                    help="seconds the children sleep before they are measured")
    ap.add_argument("--gap", type=float, default=0.0,
                    help="seconds between two forks")
    ap.add_argument("--no-follow", action="store_true", help="fork-follow off")
    args = ap.parse_args()

    out = tempfile.mkdtemp(prefix="qvp_forkmem_")
    try:
        config = _qvprof.Config()
        config.profiler = {"EnableCuda": "0", "EnablePerf": "0",
                           "EnableForkFollow": "0" if args.no_follow else "1",
                           "RecordFile": os.path.join(out, "trace_%p")}
        profiler = _qvprof.QVProfiler.instance()
        for status in (profiler.configure(config), profiler.start_profiling()):
            if repr(status) != "OK":
                sys.exit("profiler: %r" % status)
        annotate(1000, "parent")
        time.sleep(1.0)  # the writer prepares the pool's next buffers meanwhile

        children = []
        for _ in range(args.children):
            r, w = os.pipe()
            pid = os.fork()
            if pid == 0:
                os.close(w)
                annotate(100, "child")
                os.read(r, 1)  # sleeps until the parent closes its end
                os._exit(0)
            os.close(r)
            children.append((pid, w))
            if args.gap > 0:
                time.sleep(args.gap)

        time.sleep(args.settle)
        rows = [(pid, rollup_kb(pid, "Private_Dirty"), rollup_kb(pid, "Shared_Dirty"))
                for pid, _ in children]
        for _, w in children:
            os.close(w)
        for pid, _ in children:
            os.waitpid(pid, 0)
        profiler.stop_profiling()

        print("fork-follow %s, %d idle children, measured after %.1f s"
              % ("off" if args.no_follow else "on", args.children, args.settle))
        for pid, private, shared in rows:
            print("  child %7d  Private_Dirty %8.1f MB  Shared_Dirty %8.1f MB"
                  % (pid, private / 1024.0, shared / 1024.0))
        print("  all children Private_Dirty %.1f MB" % (sum(r[1] for r in rows) / 1024.0))
    finally:
        shutil.rmtree(out, ignore_errors=True)


if __name__ == "__main__":
    main()
