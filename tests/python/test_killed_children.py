"""Forked children that follow the fork and are ended by a signal that
skips every exit handler (as a parent ends its workers): their records
reach their trace, and the file on disk is complete (read without
--partial)."""

import os
import re

from qvp_support import BUILD_DIR, check_ok, run_dump, scenario, trace_files
import trace_decoder as td

# A child that annotates and then idles, killed once its file shows its
# records (within a bound): the records of an idle child are written
# without a stop, and the header tells their count.
IDLE_THEN_KILLED = """
import signal, subprocess
P.configure(small_config(EnableForkFollow="1"))
print("start", repr(P.start_profiling()))
pid = os.fork()
if pid == 0:
    for i in range(50):
        _qvprof.annotation_end(_qvprof.annotation_begin("item"))
    time.sleep(60)
    os._exit(0)
deadline = time.time() + 20
written = False
while not written and time.time() < deadline:
    time.sleep(0.05)
    for name in os.listdir(OUT):
        if name.startswith("t_%d_" % pid):
            out = subprocess.run([os.environ["DUMP"], os.path.join(OUT, name)],
                                 capture_output=True, text=True).stdout
            written = "ANNOTATION/BEGIN: 50" in out
os.kill(pid, signal.SIGKILL)
os.waitpid(pid, 0)
print("written", written, "child", pid)
print("stop", repr(P.stop_profiling()))
"""

# A child that never pauses long enough to look idle, asked to write by its
# parent (what the interpreter's exit does before multiprocessing ends its
# daemon children) and then killed: everything it recorded before the
# request is in its file.
ASKED_THEN_KILLED = """
import mmap, signal, struct
P.configure(small_config(EnableForkFollow="1"))
print("start", repr(P.start_profiling()))
count = mmap.mmap(-1, 8)
pid = os.fork()
if pid == 0:
    n = 0
    while True:
        _qvprof.annotation_end(_qvprof.annotation_begin("item"))
        n += 1
        count[:8] = struct.pack("q", n)
        time.sleep(0.001)
deadline = time.time() + 30
while struct.unpack("q", count[:8])[0] == 0 and time.time() < deadline:
    time.sleep(0.01)
made = struct.unpack("q", count[:8])[0]
_qvprof._write_forked_children()
os.kill(pid, signal.SIGKILL)
os.waitpid(pid, 0)
print("made", made, "child", pid)
print("stop", repr(P.stop_profiling()))
"""

# The same while native threads of the child fork: each grandchild follows
# the fork (its own flush thread and writer start) and leaves with _exit,
# while the child's flush thread hands buffers over. The threads fork in
# rounds, one at every tenth annotation, so that forks meet the pauses in
# which the flush thread hands buffers over.
FORKING_CHILD_ASKED_THEN_KILLED = """
import ctypes, mmap, signal, struct
lib = ctypes.CDLL(os.environ["INSTRUMENTED"])
P.configure(small_config(EnableForkFollow="1"))
print("start", repr(P.start_profiling()))
count = mmap.mmap(-1, 16)
pid = os.fork()
if pid == 0:
    lib.qvpi_test_start_forkers(2)
    for n in range(1, 301):
        _qvprof.annotation_end(_qvprof.annotation_begin("item"))
        count[:8] = struct.pack("q", n)
        if n % 10 == 0:
            lib.qvpi_test_fork_round(4)
        time.sleep(0.001 if n % 20 else 0.03)  # pauses the flush thread sees
    forks, failures, during = ctypes.c_int(), ctypes.c_int(), ctypes.c_int()
    lib.qvpi_test_stop_forkers(ctypes.byref(forks), ctypes.byref(failures), ctypes.byref(during))
    count[8:16] = struct.pack("ii", forks.value, failures.value)
    time.sleep(60)
    os._exit(0)
deadline = time.time() + 60
while struct.unpack("ii", count[8:16]) == (0, 0) and time.time() < deadline:
    time.sleep(0.01)
made = struct.unpack("q", count[:8])[0]
_qvprof._write_forked_children()
os.kill(pid, signal.SIGKILL)
os.waitpid(pid, 0)
print("made", made, "child", pid, "forks %d %d" % struct.unpack("ii", count[8:16]))
print("stop", repr(P.stop_profiling()))
"""


def child_trace(tmp_path, pid):
    files = [f for f in trace_files(str(tmp_path)) if "t_%d_" % pid in f]
    assert len(files) == 1, trace_files(str(tmp_path))
    check_ok(run_dump(files))  # complete: no --partial needed
    return td.read_trace(files[0])


def test_idle_child_killed_keeps_its_records(tmp_path):
    from qvp_support import DUMP
    r = scenario(IDLE_THEN_KILLED, tmp_path, env={"DUMP": DUMP}, timeout=60)
    assert "start OK" in r.stdout and "stop OK" in r.stdout, r.stdout + r.stderr[-2000:]
    assert "written True" in r.stdout, r.stderr[-2000:]
    pid = int(re.search(r"child (\d+)", r.stdout).group(1))
    pairs = td.ranges(td.annotations(child_trace(tmp_path, pid)))
    assert len(pairs) == 50


def test_busy_child_asked_to_write_then_killed(tmp_path):
    r = scenario(ASKED_THEN_KILLED, tmp_path, timeout=60)
    assert "stop OK" in r.stdout, r.stdout + r.stderr[-2000:]
    made, pid = map(int, re.search(r"made (\d+) child (\d+)", r.stdout).groups())
    assert made > 0
    trace = child_trace(tmp_path, pid)
    begins = [a for a in td.annotations(trace) if a.kind == td.BEGIN]
    assert len(begins) >= made, (len(begins), made)


def test_forking_child_asked_to_write_then_killed(tmp_path):
    lib = os.path.join(BUILD_DIR, "tests", "fixture_libs", "libqvp_instrumented.so")
    r = scenario(FORKING_CHILD_ASKED_THEN_KILLED, tmp_path, env={"INSTRUMENTED": lib},
                 timeout=120)
    assert "stop OK" in r.stdout, r.stdout + r.stderr[-2000:]
    m = re.search(r"made (\d+) child (\d+) forks (\d+) (\d+)", r.stdout)
    made, pid, forks, failures = map(int, m.groups())
    assert made == 300 and forks > 0 and failures == 0, r.stdout
    pairs = td.ranges(td.annotations(child_trace(tmp_path, pid)))
    assert len(pairs) == 300
