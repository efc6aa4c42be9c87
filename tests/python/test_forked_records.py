"""Forked children that record with CPU sampling on (software cpu-clock every
millisecond, with call chains) and end without their exit-time stop: pool
workers that leave with os._exit, a child killed soon after its first
annotation, a child asked to write and then killed, and a child killed
while it stops. Each keeps in its trace what it recorded before that, in a
file that reads as complete (without --partial)."""

import os
import re

import pytest

from qvp_support import check_ok, perf_events_missing, run_dump, scenario, trace_files
import trace_decoder as td

# Fork following with CPU sampling: every 1 ms of CPU time, with call chains.
SAMPLED = """
import select, signal
def sampled_config():
    c = small_config(EnableForkFollow="1", EnablePerf="1")
    c.perf = {"EventConfigs": "1,0,1000000,743,0,0,0"}
    return c

def heard(fd, timeout=30):
    # True once the child wrote its byte (False if it never did, in time).
    return bool(select.select([fd], [], [], timeout)[0]) and os.read(fd, 1) == b"x"

def fork_child(body):
    # Forks a child that runs body(say), where say() tells the parent, and
    # then sleeps until it is killed. Returns its pid and the end to hear on.
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        body(lambda: os.write(w, b"x"))
        time.sleep(60)
        os._exit(0)
    os.close(w)
    return pid, r

def kill_child(pid, ok, note=""):
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    print("heard", ok, "child", pid, note)
    print("stop", repr(P.stop_profiling()))
"""


def needs_perf():
    why = perf_events_missing()
    if why:
        pytest.skip(why)


def read(path):
    """(trace, None) for a complete file; else (what reads or None, why not)."""
    try:
        return td.read_trace(path), None
    except td.TraceError as e:
        why = str(e)
    try:
        return td.read_trace(path, complete=False), why
    except td.TraceError as e:
        return None, "%s; even partly: %s" % (why, e)


def pair_count(trace, text):
    """Begin/end pairs of the given text (0 without a readable trace)."""
    if trace is None:
        return 0
    anns = td.annotations(trace)
    begun = {a.correlation for a in anns if a.kind == td.BEGIN and a.text == text}
    return sum(1 for a in anns if a.kind == td.END and a.correlation in begun)


def files_of(tmp_path, pid):
    return [f for f in trace_files(str(tmp_path)) if os.path.basename(f).startswith("t_%d_" % pid)]


def complete_trace_of(tmp_path, pid):
    """The one trace file of process pid, checked to be complete."""
    files = files_of(tmp_path, pid)
    assert files, "no trace file of child %d; files: %s" % (
        pid, [os.path.basename(f) for f in trace_files(str(tmp_path))])
    assert len(files) == 1, files
    trace, why = read(files[0])
    assert why is None, "child %d's file is not complete: %s" % (pid, why)
    check_ok(run_dump(files))  # qvprof-dump reads it without --partial
    assert trace.header.pid == pid
    return trace


def child_pid(result):
    return int(re.search(r"child (\d+)", result.stdout).group(1))


def run_child_scenario(code, tmp_path, timeout):
    """Runs a scenario of one forked child (fork_child, kill_child) with CPU
    sampling; returns the result and the child's pid."""
    needs_perf()
    r = scenario(code, tmp_path, timeout=timeout)
    assert "heard True" in r.stdout and "stop OK" in r.stdout, r.stdout + r.stderr[-3000:]
    return r, child_pid(r)


# A fork pool of 4 workers maps 32 tasks of 200 annotation pairs; then the
# pool is closed and joined: each worker leaves with os._exit (multiprocessing
# ends its fork workers so), which skips the stop that would complete its
# trace. The workers live well under a second.
POOL = SAMPLED + """
import multiprocessing

def task(i):
    for _ in range(200):
        _qvprof.annotation_end(_qvprof.annotation_begin("task"))
    return os.getpid()

print("configure", repr(P.configure(sampled_config())))
print("start", repr(P.start_profiling()))
pool = multiprocessing.get_context("fork").Pool(4)
pids = pool.map(task, range(32))
pool.close()
pool.join()
print("workers", " ".join(str(p) for p in sorted(set(pids))))
print("parent", os.getpid())
print("stop", repr(P.stop_profiling()))
"""


def test_pool_workers_that_exit_keep_every_annotation(tmp_path):
    needs_perf()
    r = scenario(POOL, tmp_path, timeout=120)
    assert "start OK" in r.stdout and "stop OK" in r.stdout, r.stdout + r.stderr[-3000:]
    parent = int(re.search(r"parent (\d+)", r.stdout).group(1))
    workers = {int(p) for p in re.search(r"workers ([\d ]+)", r.stdout).group(1).split()}
    assert parent not in workers

    found = {}  # worker file -> (pid, pairs, why it is not complete)
    for path in trace_files(str(tmp_path)):
        trace, why = read(path)
        if trace is not None and trace.header.pid == parent:
            continue
        assert not os.path.basename(path).startswith("t_%d_" % parent), (path, why)
        pid = trace.header.pid if trace is not None else None
        found[os.path.basename(path)] = (pid, pair_count(trace, b"task"), why)
    total = sum(n for _, n, _ in found.values())
    assert total == 32 * 200, "%d of 6400 pairs in the workers' files: %s" % (total, found)
    # A worker that ran no task may have a file too (of CPU records only).
    assert {pid for pid, n, _ in found.values() if n} <= workers, (found, workers)
    for name, (pid, _, why) in found.items():
        assert why is None, "%s (worker %s) is not complete: %s" % (name, pid, why)
        check_ok(run_dump([os.path.join(str(tmp_path), name)]))
        # Strictly: every begin has its end, and no id repeats.
        td.ranges(td.annotations(td.read_trace(os.path.join(str(tmp_path), name))))


# A child computes for 2.2 s (wall clock) before its first annotation, says
# so and sleeps; its parent kills it 0.4 s after hearing. Margins: once the
# child pauses, its records reach the writer within about 20 ms (its
# buffers are looked at every 10 ms), and 0.4 s leaves twenty times that
# for a loaded machine. The kill comes at about 2.6 s after the fork, well
# before 3.0 s: records that waited for a look once a second from the fork
# would reach the file only at about 3.0 s (0.8 s after the annotation), so
# such a wait fails the test rather than passing by luck.
FIRST_ANNOTATION_AFTER_COMPUTING = SAMPLED + """
print("configure", repr(P.configure(sampled_config())))
print("start", repr(P.start_profiling()))
def child(say):
    end = time.monotonic() + 2.2
    n = 0
    while time.monotonic() < end:
        for _ in range(10000):
            n += 1
    _qvprof.annotation_end(_qvprof.annotation_begin("after computing"))
    say()
pid, r = fork_child(child)
ok = heard(r)
time.sleep(0.4)
kill_child(pid, ok)
"""


def test_first_annotation_after_computing_reaches_disk_before_a_kill(tmp_path):
    _, pid = run_child_scenario(FIRST_ANNOTATION_AFTER_COMPUTING, tmp_path, 60)
    trace = complete_trace_of(tmp_path, pid)
    pairs = td.ranges(td.annotations(trace))
    assert [b.text for b, _ in pairs.values()] == [b"after computing"], pairs


# A child annotates once, then computes for 1 s of its CPU time (about a
# thousand samples of 1 ms, however loaded the machine) and says so; its
# parent asks its children to write (as the interpreter's exit does) and
# then kills it. The samples are in the child's file: the request writes
# what the child's sampling has taken so far, not only its buffers.
ASKED_THEN_KILLED = SAMPLED + """
print("configure", repr(P.configure(sampled_config())))
print("start", repr(P.start_profiling()))
def child(say):
    _qvprof.annotation_end(_qvprof.annotation_begin("before computing"))
    cpu_end, wall_end = time.thread_time() + 1.0, time.monotonic() + 30
    n = 0
    while time.thread_time() < cpu_end and time.monotonic() < wall_end:
        for _ in range(10000):
            n += 1
    say()
pid, r = fork_child(child)
ok = heard(r)
_qvprof._write_forked_children()
kill_child(pid, ok)
"""


def test_child_asked_then_killed_keeps_its_cpu_samples(tmp_path):
    _, pid = run_child_scenario(ASKED_THEN_KILLED, tmp_path, 60)
    trace = complete_trace_of(tmp_path, pid)
    pairs = td.ranges(td.annotations(trace))
    assert [b.text for b, _ in pairs.values()] == [b"before computing"], pairs
    samples = [c for c in td.cpu_records(trace) if c.kind == td.CPU_SAMPLE]
    # About 1,000 are taken; far fewer is still proof that they were written.
    assert len(samples) >= 100, "%d CPU samples in child %d's file" % (len(samples), pid)
    assert {s.pid for s in samples} == {pid}


# A child makes 60,000 annotation pairs (more than its 4 MB of buffers
# hold: buffers are written while it annotates), says so and stops
# profiling; its parent asks at once, as the interpreter's exit does, and
# then kills it, as multiprocessing's exit does to daemon workers. The
# answer comes once the child's records are written, the stop's included.
STOPPING_CHILD = SAMPLED + """
print("configure", repr(P.configure(sampled_config())))
print("start", repr(P.start_profiling()))
def child(say):
    for _ in range(60000):
        _qvprof.annotation_end(_qvprof.annotation_begin("item"))
    say()
    P.stop_profiling()
pid, r = fork_child(child)
ok = heard(r)
t0 = time.monotonic()
_qvprof._write_forked_children()
kill_child(pid, ok, "asked in %.4f s" % (time.monotonic() - t0))
"""


def test_stopping_child_asked_then_killed_keeps_every_pair(tmp_path):
    r, pid = run_child_scenario(STOPPING_CHILD, tmp_path, 90)
    files = files_of(tmp_path, pid)
    assert len(files) == 1, trace_files(str(tmp_path))
    trace, why = read(files[0])
    asked = re.search(r"asked in \S+ s", r.stdout).group(0)
    n = pair_count(trace, b"item")
    assert n == 60000, "%d of 60000 pairs in child %d's file (%s; %s)" % (
        n, pid, asked, why or "complete")
    assert why is None, "child %d's file is not complete: %s" % (pid, why)
    check_ok(run_dump(files))
    assert len(td.ranges(td.annotations(trace))) == 60000
