"""CPU sampling from Python: a script samples its own CPU time with the
software cpu-clock event while it annotates, and one trace file holds both."""

import os

import pytest

from qvp_support import check_ok, perf_events_missing, run_dump, scenario, trace_files
import trace_decoder as td

PERIOD_NS = 100000
SAMPLE_TYPE = 743  # ip, tid, time, call chain, id, cpu, stream id

SCRIPT = """
c = small_config(EnablePerf="1")
c.perf = {"EventConfigs": "1,0,%d,%d,0,0,0"}
print(repr(P.configure(c)))
print(repr(P.start_profiling()))

import resource

def user_cpu():
    return resource.getrusage(resource.RUSAGE_THREAD).ru_utime

def spin(seconds):
    # Busy in user space for about `seconds` of this thread's CPU time (the
    # clock is a system call: read it seldom).
    end = time.thread_time() + seconds
    n = 0
    while time.thread_time() < end:
        for _ in range(20000):
            n += 1
    return n

user0 = user_cpu()
for step in range(10):
    corr = _qvprof.annotation_begin("step %%d" %% step)
    spin(0.03)
    _qvprof.annotation_end(corr)
print(user_cpu() - user0)
print(repr(P.stop_profiling()))
""" % (PERIOD_NS, SAMPLE_TYPE)


def test_annotations_and_cpu_samples_share_one_trace(tmp_path):
    why = perf_events_missing()
    if why:
        pytest.skip(why)
    r = scenario(SCRIPT, tmp_path, timeout=120)
    lines = r.stdout.split()
    assert lines[:2] == ["OK", "OK"] and lines[3] == "OK", r.stdout + r.stderr[-3000:]
    busy_user_s = float(lines[2])

    (path,) = trace_files(str(tmp_path))
    dump = check_ok(run_dump([path])).stdout
    assert "\nCPU/SAMPLE: " in dump and "\nANNOTATION/BEGIN: 10\n" in dump, dump
    trace = td.read_trace(path)
    pid = trace.header.pid

    # The annotations are all there, in matched pairs.
    pairs = td.ranges(td.annotations(trace))
    assert sorted(b.text for b, _ in pairs.values()) == sorted(
        b"step %d" % i for i in range(10))

    cpu = td.cpu_records(trace)  # every CPU record decodes by its kind's layout
    kinds = [c.kind for c in cpu]
    configs = [c for c in cpu if c.kind == td.CPU_CONFIGURATION]
    samples = [c for c in cpu if c.kind == td.CPU_SAMPLE]
    lost = sum(c.fields["lost"] for c in cpu if c.kind == td.CPU_LOST)

    # One configuration record per opened event (one per CPU), each for the
    # setting given, written before any sample.
    assert len(configs) == os.sysconf("SC_NPROCESSORS_CONF")
    for c in configs:
        assert (c.fields["type"], c.fields["config"], c.fields["sample_period"],
                c.fields["precise"]) == (1, 0, PERIOD_NS, 0)
        assert c.pid == c.tid == pid
    ids = {c.fields["format_id"] for c in configs}
    assert len(ids) == len(configs) and 0 not in ids
    assert kinds.index(td.CPU_SAMPLE) > max(i for i, k in enumerate(kinds)
                                            if k == td.CPU_CONFIGURATION)

    # Samples of the script's thread, from the events configured above, with
    # user call chains. The thread's user CPU time while busy alone is worth
    # busy_user_s / period samples; the kernel reports what it drops.
    assert samples
    assert {(s.pid, s.tid) for s in samples} == {(pid, pid)}
    assert {s.fields["id"] for s in samples} <= ids
    assert all(s.cpu < os.sysconf("SC_NPROCESSORS_CONF") for s in samples)
    assert sum(1 for s in samples if len(s.chain) >= 2) >= len(samples) // 2
    expected = busy_user_s * 1e9 / PERIOD_NS
    assert len(samples) + lost >= 0.5 * expected, (len(samples), lost, expected)
