"""CPU sampling cost and completeness, qvprof against `perf record`, in one run.

One deterministic native workload (build/bench/cpu_sampling_workload: a deep
chain of frame-pointer calls doing a fixed amount of integer work per thread)
runs with 1 and with 4 threads, pinned with taskset, three ways, interleaved
over several rounds:

  none      no profiling
  qvprof    the workload profiles itself through the profiler's C++ API:
            software cpu-clock at a fixed period, user space only,
            "InheritEvents" on, its threads created after the start
  perf      perf record -e cpu-clock:u -c <period ns> --call-graph fp
            -m <same ring pages> -- workload

each profiled way at two periods (100 us and 1 ms). taskset wraps the whole
command, so the profiler's own threads and perf's process share the
workload's CPUs.

Counted for every run: the wall time of the work (threads created to
joined) and of the whole process (perf's included), the CPU time of the
whole process tree (wait4: the profiler's threads, and perf with the
workload it waited for), the workload threads' samples (ours: CPU/SAMPLE
records of those thread ids, from qvprof-dump --per-tid; perf's: perf script),
the samples the kernel reported lost (the lost counts of LOST records),
throttle events and the trace file's size. The expected sample count is the
workload threads' user CPU time divided by the period.

The same work takes more or less CPU time from run to run on a shared
machine, and the sample count follows the CPU time. So besides the raw
ratio of the two sample counts, samples are compared per expected sample:
(ours / our expected) / (perf's / perf's expected).

Prints one line per run, then the median of each figure over the rounds,
with ratios against the unprofiled run and against perf record. The
slowdown is the work's wall time over the unprofiled run's; on a busy
machine the wall time mostly measures the other load, so the threads' own
CPU time (the kernel charges sampling interrupts to the thread they hit) is
shown against the unprofiled run's as well. Nothing is
asserted: the figures are for reading.

    cmake --build build --target cpu_sampling_workload qvprof-dump
    python3 bench/perf_vs_perf_record.py [--rounds 3] [--iterations 12000]
"""

import argparse
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)


def cpu_list(first, n):
    return str(first) if n == 1 else "%d-%d" % (first, first + n - 1)


def run_tree(argv, cwd):
    """Runs argv; returns (stdout, stderr, wall seconds, exit code). Its CPU
    time is taken by the caller (ChildCpu) around the call."""
    t0 = time.monotonic()
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=cwd)
    out, err = proc.communicate()
    wall = time.monotonic() - t0
    return out.decode(), err.decode(), wall, proc.returncode


class ChildCpu:
    """CPU time (user + system) of the children reaped between enter and exit."""

    def __enter__(self):
        ru = os.times()
        self.t0 = ru.children_user + ru.children_system
        return self

    def __exit__(self, *exc):
        ru = os.times()
        self.cpu = ru.children_user + ru.children_system - self.t0
        return False


def workload_json(stdout):
    for line in reversed(stdout.splitlines()):
        if line.startswith("{"):
            return json.loads(line)
    raise RuntimeError("no result line from the workload:\n" + stdout)


def count_qvprof(dump, trace, tids):
    out = subprocess.run([dump, "--per-tid", trace], stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, text=True)
    if out.returncode != 0:
        raise RuntimeError("qvprof-dump failed on %s:\n%s" % (trace, out.stdout[-3000:]))
    samples, lost, throttle, unthrottle = 0, 0, 0, 0
    for line in out.stdout.splitlines():
        m = re.match(r"tid (\d+) CPU/SAMPLE: (\d+)$", line)
        if m and int(m.group(1)) in tids:
            samples += int(m.group(2))
        m = re.match(r"cpu_lost_samples: (\d+)$", line)
        if m:
            lost = int(m.group(1))
        m = re.match(r"CPU/(UN)?THROTTLE: (\d+)$", line)
        if m:
            if m.group(1):
                unthrottle = int(m.group(2))
            else:
                throttle = int(m.group(2))
    return samples, lost, throttle, unthrottle


def count_perf(perf, data, tids):
    out = subprocess.run([perf, "script", "-i", data, "-F", "tid", "--show-lost-events"],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    if out.returncode != 0:
        raise RuntimeError("perf script failed on %s" % data)
    samples, lost = 0, 0
    for line in out.stdout.splitlines():
        if "PERF_RECORD_LOST" in line:
            m = re.search(r"lost (\d+)", line)
            lost += int(m.group(1)) if m else 0
        else:
            f = line.split()
            if len(f) == 1 and f[0].isdigit() and int(f[0]) in tids:
                samples += 1
    # perf script of this version shows no throttle records; its statistics
    # count them.
    stats = subprocess.run([perf, "report", "-i", data, "--stats"], stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL, text=True).stdout
    counts = {}
    for m in re.finditer(r"^\s*(\w+) events:\s+(\d+)", stats, re.M):
        counts.setdefault(m.group(1), int(m.group(2)))  # the aggregated line comes first
    return samples, lost, counts.get("THROTTLE", 0), counts.get("UNTHROTTLE", 0)


def one_run(args, tools, mode, period_us, threads, scratch):
    """One run; returns a dict of figures."""
    run_dir = tempfile.mkdtemp(dir=scratch)
    work = [tools["workload"], "--threads", str(threads), "--iterations", str(args.iterations)]
    pages = 2 ** args.log2_pages
    if mode == "qvprof":
        work += ["--period-ns", str(period_us * 1000), "--log2-pages", str(args.log2_pages),
                 "--out", run_dir]
    argv = ["taskset", "-c", cpu_list(args.first_cpu, threads)]
    if mode == "perf":
        argv += [tools["perf"], "record", "-q", "-e", "cpu-clock:u", "-c", str(period_us * 1000),
                 "--call-graph", "fp", "-m", str(pages), "-o", os.path.join(run_dir, "perf.data"),
                 "--"]
    argv += work
    with ChildCpu() as cc:
        out, err, wall, rc = run_tree(argv, run_dir)
    if rc != 0:
        raise RuntimeError("%s failed (%d):\n%s" % (" ".join(argv), rc, err[-3000:]))
    res = workload_json(out)
    tids = set(res["tids"])
    utime = sum(res["utime_ns"]) / 1e9
    thread_cpu = utime + sum(res["stime_ns"]) / 1e9
    fig = {"mode": mode, "period_us": period_us, "threads": threads,
           "work_wall": res["work_wall_ns"] / 1e9, "wall": wall, "cpu": cc.cpu,
           "thread_cpu": thread_cpu, "utime": utime, "checksum": res["checksum"],
           "samples": 0, "lost": 0, "throttle": 0, "unthrottle": 0, "file_bytes": 0,
           "expected": utime * 1e6 / period_us if period_us else 0}
    if mode == "qvprof":
        for what in ("configure", "start", "stop"):
            if res[what] != "OK":
                raise RuntimeError("profiler %s: %s\n%s" % (what, res[what], err[-3000:]))
        trace = res["trace"]
        fig["samples"], fig["lost"], fig["throttle"], fig["unthrottle"] = count_qvprof(
            tools["dump"], trace, tids)
        fig["file_bytes"] = os.path.getsize(trace)
    elif mode == "perf":
        data = os.path.join(run_dir, "perf.data")
        fig["samples"], fig["lost"], fig["throttle"], fig["unthrottle"] = count_perf(
            tools["perf"], data, tids)
        fig["file_bytes"] = os.path.getsize(data)
    shutil.rmtree(run_dir, ignore_errors=True)
    return fig


def find_tools(args):
    tools = {"workload": os.path.join(args.build_dir, "bench", "cpu_sampling_workload"),
             "dump": os.path.join(args.build_dir, "qvprof-dump"),
             "perf": shutil.which("perf")}
    missing = [k for k, v in tools.items() if not v or not os.access(v, os.X_OK)]
    if missing:
        sys.exit("missing %s: build with `cmake --build %s --target cpu_sampling_workload "
                 "qvprof-dump` and install linux-perf (scripts/setup.sh)"
                 % (", ".join(missing), args.build_dir))
    return tools


def completeness(m):
    """Samples per expected sample."""
    return m["samples"] / m["expected"] if m["expected"] else 0.0


def label(f):
    return "none" if f["mode"] == "none" else "%s %dus" % (f["mode"], f["period_us"])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build-dir", default=os.path.join(REPO, "build"))
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--iterations", type=int, default=8000,
                        help="work per thread (about 35 us each)")
    parser.add_argument("--threads", default="1,4")
    parser.add_argument("--periods-us", default="100,1000")
    parser.add_argument("--log2-pages", type=int, default=10,
                        help="ring data pages per event: 2^N (perf record -m 2^N)")
    parser.add_argument("--first-cpu", type=int, default=0)
    args = parser.parse_args()
    tools = find_tools(args)
    thread_counts = [int(x) for x in args.threads.split(",")]
    periods = [int(x) for x in args.periods_us.split(",")]
    if os.cpu_count() < args.first_cpu + max(thread_counts):
        sys.exit("needs CPUs %s" % cpu_list(args.first_cpu, max(thread_counts)))

    ways = [("none", 0)] + [(m, p) for p in periods for m in ("qvprof", "perf")]
    scratch = tempfile.mkdtemp(prefix="qvprof-perfbench-")
    runs = []
    print("%-6s %-3s %-14s %9s %8s %8s %8s %8s %7s %6s %6s %9s"
          % ("round", "thr", "way", "work_s", "wall_s", "cpu_s", "samples", "expect", "lost",
             "throt", "unthr", "file_kB"))
    try:
        for rnd in range(args.rounds):
            for threads in thread_counts:
                # Rotate the order each round so drifts of the machine's load
                # spread over every way.
                k = rnd % len(ways)
                for mode, period in ways[k:] + ways[:k]:
                    f = one_run(args, tools, mode, period, threads, scratch)
                    f["round"] = rnd
                    runs.append(f)
                    print("%-6d %-3d %-14s %9.3f %8.3f %8.3f %8d %8d %7d %6d %6d %9.0f"
                          % (rnd, threads, label(f), f["work_wall"], f["wall"], f["cpu"],
                             f["samples"], f["expected"], f["lost"], f["throttle"],
                             f["unthrottle"], f["file_bytes"] / 1024), flush=True)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)

    checksums = {(f["threads"], f["checksum"]) for f in runs}
    if len(checksums) != len(thread_counts):
        print("WARNING: the workload's checksum differs between runs: %s" % sorted(checksums))

    print()
    print("Medians over %d rounds (%d iterations per thread, rings of %d pages)"
          % (args.rounds, args.iterations, 2 ** args.log2_pages))
    hdr = ("| threads | way | work wall s | process wall s | CPU s (all) | CPU s over none "
           "| slowdown | threads' CPU s | threads' CPU x | samples | expected | % of expected | % of perf | % of perf per expected "
           "| lost | throttle "
           "| file MB |")
    print(hdr)
    print("|" + "---|" * (hdr.count("|") - 1))
    summary = {}
    for threads in thread_counts:
        for mode, period in ways:
            sel = [f for f in runs if f["threads"] == threads and f["mode"] == mode
                   and f["period_us"] == period]
            med = {k: statistics.median(f[k] for f in sel)
                   for k in ("work_wall", "wall", "cpu", "thread_cpu", "samples", "expected",
                             "lost", "throttle", "file_bytes")}
            summary[(threads, mode, period)] = med
    for threads in thread_counts:
        base = summary[(threads, "none", 0)]
        for mode, period in ways:
            m = summary[(threads, mode, period)]
            slow = m["work_wall"] / base["work_wall"]
            if mode == "none":
                cells = ["-"] * 5
            else:
                peer = summary[(threads, "perf", period)]
                cells = ["%d" % m["samples"], "%d" % m["expected"],
                         "%.1f" % (100.0 * m["samples"] / m["expected"]),
                         "%.1f" % (100.0 * m["samples"] / peer["samples"])
                         if peer["samples"] else "-",
                         "%.1f" % (100.0 * completeness(m) / completeness(peer))
                         if peer["samples"] else "-"]
            print("| %d | %s | %.3f | %.3f | %.3f | %.3f | %.3f | %.3f | %.3f | %s | %s | %s | %s "
                  "| %s | %s | %s | %s |"
                  % (threads, "none" if mode == "none" else "%s %d us" % (mode, period),
                              m["work_wall"], m["wall"], m["cpu"],
                              m["cpu"] - base["cpu"], slow, m["thread_cpu"],
                              m["thread_cpu"] / base["thread_cpu"], *cells,
                              "-" if mode == "none" else "%d" % m["lost"],
                              "-" if mode == "none" else "%d" % m["throttle"],
                              "-" if mode == "none" else "%.2f" % (m["file_bytes"] / 2 ** 20)))

    print()
    print("Goals (qvprof against perf record at the same period):")
    for threads in thread_counts:
        base = summary[(threads, "none", 0)]
        for period in periods:
            ours, peer = summary[(threads, "qvprof", period)], summary[(threads, "perf", period)]
            slow_ours = ours["work_wall"] / base["work_wall"]
            slow_peer = peer["work_wall"] / base["work_wall"]
            vs_peer = ours["samples"] / peer["samples"] if peer["samples"] else 0.0
            vs_peer_norm = completeness(ours) / completeness(peer) if peer["samples"] else 0.0
            vs_exp = completeness(ours)
            cpu_ours = ours["thread_cpu"] / base["thread_cpu"]
            cpu_peer = peer["thread_cpu"] / base["thread_cpu"]
            checks = [("slowdown %.3f vs perf %.3f" % (slow_ours, slow_peer),
                       slow_ours <= slow_peer),
                      ("threads' CPU time x%.3f vs perf x%.3f" % (cpu_ours, cpu_peer),
                       cpu_ours <= cpu_peer),
                      ("samples %.1f%% of perf's (%.1f%% per expected sample)"
                       % (100 * vs_peer, 100 * vs_peer_norm), vs_peer_norm >= 0.98),
                      ("%.1f%% of expected" % (100 * vs_exp), vs_exp >= 0.95)]
            if period >= 1000:
                checks.append(("lost %d" % ours["lost"], ours["lost"] == 0))
            print("  %d threads, %4d us: %s" % (threads, period, "; ".join(
                "%s [%s]" % (text, "met" if ok else "MISSED") for text, ok in checks)))


if __name__ == "__main__":
    main()
