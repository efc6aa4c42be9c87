"""Interpreter exit while native threads fork: the exit-time stop completes
the trace and the process ends with status 0, however the forks fall."""

import os

from qvp_support import BUILD_DIR, check_ok, run_dump, scenario, trace_files

INSTRUMENTED = os.path.join(BUILD_DIR, "tests", "fixture_libs", "libqvp_instrumented.so")

RUNS = 8
# Forks the four native threads make as the script ends, and as the C
# library's exit begins (before the exit-time stop): enough to go on
# through the interpreter's finalisation and through the stop, and a
# bounded number, since forks without pause starve the finalisation where
# cores are scarce.
FORKS_AT_SCRIPT_END = 20
FORKS_AT_EXIT = 40

# A daemon thread starts the library's native threads, which fork in rounds
# (each child leaves at once) as the script ends and as the process exits;
# the main thread ends the script while profiling.
EXIT_WHILE_FORKING = """
import ctypes, threading
lib = ctypes.CDLL(os.environ["INSTRUMENTED"])
print(repr(P.configure(small_config(EnableForkFollow=os.environ["FOLLOW"]))))
print(repr(P.start_profiling()))
_qvprof.annotation_end(_qvprof.annotation_begin("before"))
started = threading.Event()

def start_forkers():
    lib.qvpi_test_start_forkers(4)
    started.set()

threading.Thread(target=start_forkers, daemon=True).start()
started.wait()
lib.qvpi_test_fork_round_at_exit(%(at_exit)d)
lib.qvpi_test_fork_round(%(at_end)d)
""" % {"at_end": FORKS_AT_SCRIPT_END, "at_exit": FORKS_AT_EXIT}


def test_exit_while_native_threads_fork(tmp_path):
    for run in range(RUNS):
        for follow in ("0", "1"):
            out = tmp_path / ("run%d_%s" % (run, follow))
            out.mkdir()
            # An abort at exit (status 134) or a hang fails here.
            r = scenario(EXIT_WHILE_FORKING, out, timeout=60,
                         env={"INSTRUMENTED": INSTRUMENTED, "FOLLOW": follow})
            assert r.stdout.splitlines() == ["OK", "OK"], r.stdout + r.stderr[-3000:]
            files = trace_files(str(out))
            assert files, "run %d: no completed trace" % run
            check_ok(run_dump(files, timeout=60))


# A thread of the script forks; the child starts profiling itself (its
# parent's trace is not followed, or the parent stopped before the fork),
# starts a thread and lets the forking thread end first. The child must
# exit with status 0 when that thread ends, its trace holding the thread's
# annotations.
CHILD_OUTLIVED_BY_ITS_THREAD = """
import threading
print(repr(P.configure(small_config(EnableForkFollow=os.environ["FOLLOW"]))))
print(repr(P.start_profiling()))
if os.environ["STOP"] == "1":
    print(repr(P.stop_profiling()))
forked = []

def later():
    time.sleep(0.2)
    for i in range(10):
        _qvprof.annotation_end(_qvprof.annotation_begin("later"))

def fork_and_end():
    pid = os.fork()
    if pid == 0:
        if repr(P.start_profiling()) != "OK":
            os._exit(2)
        threading.Thread(target=later).start()
        return  # the child's forking thread ends first
    forked.append(pid)

t = threading.Thread(target=fork_and_end)
t.start()
t.join()
pid = forked[0]
deadline = time.time() + 30
while True:
    done, status = os.waitpid(pid, os.WNOHANG)
    if done == pid:
        break
    if time.time() > deadline:
        os.kill(pid, 9)
        os.waitpid(pid, 0)
        status = "did not end"
        break
    time.sleep(0.01)
print("child", pid, status)
"""


def test_forked_child_outlived_by_its_thread(tmp_path):
    import trace_decoder as td
    for follow, stop in (("0", "0"), ("1", "1")):
        out = tmp_path / ("follow%s_stop%s" % (follow, stop))
        out.mkdir()
        r = scenario(CHILD_OUTLIVED_BY_ITS_THREAD, out, timeout=60,
                     env={"FOLLOW": follow, "STOP": stop})
        lines = r.stdout.splitlines()
        _, pid, status = lines[-1].split()
        assert status == "0", r.stdout + r.stderr[-3000:]
        files = [f for f in trace_files(str(out)) if os.path.basename(f).startswith("t_%s" % pid)]
        assert len(files) == 1, (files, r.stderr[-3000:])
        trace = td.read_trace(files[0])
        texts = sorted(b.text for b, _ in td.ranges(td.annotations(trace)).values())
        assert texts == [b"later"] * 10
