"""CPU time and wake-ups of idle forked children of a profiled process, as
DataLoader-style workers that sleep between batches.

For each setting (fork-follow on, where every child records a trace of its
own and runs the profiler's threads; fork-follow off, the floor, where the
children record nothing), a fresh interpreter configures and starts the
profiler, forks --children children that set a few annotations and sleep,
lets them settle, and then reads every thread of every child from /proc over
--window seconds: the context switches (each one a wake-up of a thread that
slept) and the CPU time. Prints per-child figures, the profiler's threads by
name, and the cost against the floor.

Both settings run with CPU sampling off and then on (the software cpu-clock
event every 1 ms); --sampling picks one. With sampling on, every following
child also runs a CPU worker ("qvp-perf") that waits in epoll with a 100 ms
timeout, so it wakes about 10 times a second by design: the goal of at most
one wake-up a second and 0.05 % of a core per idle following child is
checked on the other threads, and the CPU worker's figures are printed apart.
Where perf events cannot be opened, only sampling off is measured.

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
sys.path.append(os.path.join(os.path.dirname(HERE), "examples"))
TICK = os.sysconf("SC_CLK_TCK")
CPU_WORKER = "qvp-perf"
CPU_CLOCK_EVERY_MS = "1,0,1000000,743,0,0,0"  # software cpu-clock, 1 ms period
GOAL_WAKEUPS, GOAL_CPU_PCT = 1.0, 0.05  # per idle following child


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
        config.profiler = {"EnableCuda": "0", "EnablePerf": "1" if args.perf else "0",
                           "BucketCount": "8", "BucketSizeMB": "1",
                           "EnableForkFollow": "1" if args.mode == "follow" else "0",
                           "RecordFile": os.path.join(out, "trace_%p")}
        if args.perf:
            config.perf = {"EventConfigs": CPU_CLOCK_EVERY_MS}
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


def run_mode(args, mode, perf):
    """The figures of one fresh interpreter measuring mode ("floor" or "follow")."""
    cmd = [sys.executable, os.path.abspath(__file__), "--mode", mode, "--children",
           str(args.children), "--settle", str(args.settle), "--window", str(args.window)]
    if perf:
        cmd.append("--perf")
    r = subprocess.run(cmd, capture_output=True, text=True)
    if r.returncode != 0:
        sys.exit("%s with CPU sampling %s failed (%d):\n%s"
                 % (mode, "on" if perf else "off", r.returncode, r.stderr[-3000:]))
    return json.loads(r.stdout.strip().splitlines()[-1])


def without(result, name):
    """Per-child wake-ups/s and CPU % of result's threads other than name."""
    w, c = result["threads"].get(name, (0.0, 0.0))
    return result["wakeups_per_child_s"] - w, result["cpu_pct_per_child"] - c


def report(results, perf):
    print("CPU sampling %s" % ("on (cpu-clock every 1 ms)" if perf else "off"))
    for mode, label in (("floor", "fork-follow off (floor)"), ("follow", "fork-follow on")):
        r = results[mode]
        print("  %-24s %7.2f wake-ups/s per child  %7.4f %% of a core per child"
              % (label, r["wakeups_per_child_s"], r["cpu_pct_per_child"]))
        for name, (w, c) in sorted(r["threads"].items()):
            note = "  (CPU worker)" if name == CPU_WORKER else ""
            print("      thread %-16s %7.2f wake-ups/s  %7.4f %%%s" % (name, w, c, note))
    # The goal holds for the threads other than the CPU worker, which the
    # floor's children never have.
    follow_w, follow_c = without(results["follow"], CPU_WORKER)
    floor_w, floor_c = without(results["floor"], CPU_WORKER)
    extra_w, extra_c = follow_w - floor_w, follow_c - floor_c
    scope = " in the threads other than the CPU worker" if perf else ""
    print("  following costs %+.2f wake-ups/s and %+.4f %% of a core per idle child%s (goal: at"
          " most %g wake-up/s and %g %%)" % (extra_w, extra_c, scope, GOAL_WAKEUPS, GOAL_CPU_PCT))
    print("  goal%s %s" % (" (threads other than the CPU worker)" if perf else "",
                           "met" if extra_w <= GOAL_WAKEUPS and extra_c <= GOAL_CPU_PCT
                           else "MISSED"))
    if perf:
        if CPU_WORKER in results["follow"]["threads"]:
            w, c = results["follow"]["threads"][CPU_WORKER]
            print("  CPU worker %.2f wake-ups/s, %.4f %% of a core per child (its 100 ms epoll"
                  " wait: about 10 wake-ups/s)" % (w, c))
        else:
            print("  CPU worker: the following children ran no %s thread" % CPU_WORKER)
        all_w = results["follow"]["wakeups_per_child_s"] - results["floor"]["wakeups_per_child_s"]
        all_c = results["follow"]["cpu_pct_per_child"] - results["floor"]["cpu_pct_per_child"]
        print("  with the CPU worker, following costs %+.2f wake-ups/s and %+.4f %% of a core"
              " per idle child" % (all_w, all_c))
    return extra_w, extra_c


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--children", type=int, default=8)
    ap.add_argument("--settle", type=float, default=1.0, help="seconds before measuring")
    ap.add_argument("--window", type=float, default=10.0, help="seconds measured")
    ap.add_argument("--sampling", choices=("both", "off", "on"), default="both",
                    help="CPU sampling in the profiled process and its following children")
    ap.add_argument("--mode", choices=("follow", "floor"), help=argparse.SUPPRESS)
    ap.add_argument("--perf", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.mode:
        measure(args)
        return
    settings = {"both": [False, True], "off": [False], "on": [True]}[args.sampling]
    why = None
    if True in settings:
        from perf_probe import perf_events_missing
        why = perf_events_missing()
        if why:
            settings = [False]
    print("%d idle children, measured over %.1f s after %.1f s" % (args.children, args.window,
                                                                     args.settle))
    if why:
        print("CPU sampling on not measured: %s" % why)
    costs = {}
    for perf in settings:
        results = {mode: run_mode(args, mode, perf) for mode in ("floor", "follow")}
        costs[perf] = report(results, perf)
    if len(costs) == 2:
        print("sampling on against off, without the CPU worker: %+.2f wake-ups/s and %+.4f %% of"
              " a core per following child" % (costs[True][0] - costs[False][0],
                                               costs[True][1] - costs[False][1]))


if __name__ == "__main__":
    main()
