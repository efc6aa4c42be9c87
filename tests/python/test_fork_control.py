"""Control operations from Python against native threads: forks in other
threads while the script stops, starts, suspends and resumes profiling, and
the script's other threads running while a control operation works."""

import os

from qvp_support import BUILD_DIR, check_ok, perf_events_missing, run_dump, scenario, trace_files

INSTRUMENTED = os.path.join(BUILD_DIR, "tests", "fixture_libs", "libqvp_instrumented.so")

CYCLES = 60
FORKERS = 4
# Forks the library's threads make as each control call begins (two
# threads fork at once): the forks meet the call, and their number does not
# grow with the time the calls take (forks without pause make a call many
# times slower where cores are scarce).
FORKS_PER_CALL = 2

# The library's threads fork (the interpreter lock is not theirs to hold)
# while the main thread cycles the control operations; every status is
# printed as "<operation> <cycle> <status>".
FORKS_DURING_CONTROL = """
import ctypes
lib = ctypes.CDLL(os.environ["INSTRUMENTED"])
perf = os.environ["PERF"] == "1"
c = small_config(BucketCount="8", EnableForkFollow="1", EnablePerf="1" if perf else "0")
if perf:
    c.perf = {"EventConfigs": "1,0,1000000,743,0,0,0"}
print("configure 0", repr(P.configure(c)))
print("start 0", repr(P.start_profiling()))
lib.qvpi_test_start_forkers(%(forkers)d)

def control(name, i, call):
    lib.qvpi_test_call_begins(%(forks)d)
    s = repr(call())
    lib.qvpi_test_call_ends()
    print(name, i, s)

for i in range(%(cycles)d):
    _qvprof.annotation_end(_qvprof.annotation_begin("cycle"))
    control("stop", i, P.stop_profiling)
    control("start", i, P.start_profiling)
for i in range(%(cycles)d):
    _qvprof.annotation_end(_qvprof.annotation_begin("cycle"))
    control("suspend", i, P.suspend_profiling)
    control("resume", i, P.resume_profiling)
forks, failures, during = ctypes.c_int(), ctypes.c_int(), ctypes.c_int()
lib.qvpi_test_stop_forkers(ctypes.byref(forks), ctypes.byref(failures), ctypes.byref(during))
print("forks", forks.value, failures.value, during.value)
print("stop end", repr(P.stop_profiling()))
""" % {"forkers": FORKERS, "cycles": CYCLES, "forks": FORKS_PER_CALL}


def test_forks_in_native_threads_during_control_operations(tmp_path):
    why = perf_events_missing()
    if why:
        print("CPU sampling left off:", why)
    # A hang (the scenario's timeout) or an abort fails the test.
    r = scenario(FORKS_DURING_CONTROL, tmp_path, timeout=240,
                 env={"INSTRUMENTED": INSTRUMENTED, "PERF": "0" if why else "1"})
    lines = r.stdout.splitlines()
    statuses = [l for l in lines if not l.startswith("forks ")]
    assert len(statuses) == 2 + 4 * CYCLES + 1, r.stdout
    bad = [l for l in statuses if not l.endswith(" OK")]
    assert bad == [], "\n".join(bad) + "\n" + r.stderr[-3000:]
    (forks_line,) = [l for l in lines if l.startswith("forks ")]
    _, forks, failures, during = forks_line.split()
    # Forks were begun while control calls ran, and none failed.
    assert int(during) > 0 and int(failures) == 0, forks_line

    # Every trace file the process wrote (one per start) is sound.
    files = trace_files(str(tmp_path))
    assert files
    check_ok(run_dump(files, timeout=120))


# The library's next table update (the stop giving the default table back)
# waits until a thread of the script releases it, or 20 s.
THREAD_RUNS_DURING_STOP = """
import ctypes, threading
lib = ctypes.CDLL(os.environ["INSTRUMENTED"])
lib.qvpi_test_hold_result.restype = ctypes.c_char_p
print(repr(P.configure(small_config())))
print(repr(P.start_profiling()))
lib.qvpi_test_hold_next_update(20000)
stopped = threading.Event()

def release():
    while not lib.qvpi_test_update_waiting() and not stopped.is_set():
        time.sleep(0.001)
    lib.qvpi_test_release_update()

t = threading.Thread(target=release)
t.start()
print(repr(P.stop_profiling()))
stopped.set()
t.join()
print(lib.qvpi_test_hold_result().decode())
"""


def test_other_threads_run_while_a_control_operation_works(tmp_path):
    r = scenario(THREAD_RUNS_DURING_STOP, tmp_path, timeout=60,
                 env={"INSTRUMENTED": INSTRUMENTED})
    # "timed out": the script's thread could not run until the stop ended.
    assert r.stdout.splitlines() == ["OK", "OK", "OK", "released"], r.stdout + r.stderr[-3000:]


# A thread's stop is held inside an instrumented library's table update (a
# control operation half done) while the library's thread forks: the child
# is inert. Its 200,000 annotation pairs through the bindings end at once,
# dropped and counted, and its control calls are refused.
FORK_DURING_HELD_STOP = """
import ctypes, threading, time
lib = ctypes.CDLL(os.environ["INSTRUMENTED"])
print("configure", repr(P.configure(small_config(EnableForkFollow="1"))))
print("start", repr(P.start_profiling()))
lib.qvpi_test_hold_next_update(30000)
stopper = threading.Thread(target=lambda: print("stop", repr(P.stop_profiling())))
stopper.start()
while not lib.qvpi_test_update_waiting():
    time.sleep(0.001)
r, w = os.pipe()
pid = os.fork()
if pid == 0:
    t0 = time.monotonic()
    for _ in range(200000):
        _qvprof.annotation_end(_qvprof.annotation_begin("child"))
    s = repr(P.start_profiling())
    os.write(w, ("child %.1f %s\\n" % (time.monotonic() - t0, s)).encode())
    os._exit(0)
os.close(w)
_, status = os.waitpid(pid, 0)
print(os.read(r, 4096).decode().strip(), "status", status)
lib.qvpi_test_release_update()
stopper.join()
"""


def test_child_of_a_fork_during_a_held_stop_annotates_without_waiting(tmp_path):
    r = scenario(FORK_DURING_HELD_STOP, tmp_path, timeout=240, env={"INSTRUMENTED": INSTRUMENTED})
    lines = r.stdout.splitlines()
    assert "configure OK" in lines and "start OK" in lines and "stop OK" in lines, r.stdout
    (child,) = [l for l in lines if l.startswith("child ")]
    assert child.endswith("status 0"), child
    assert "changing state" in child, child  # its start was refused
    assert "annotations are dropped" in r.stderr, r.stderr[-2000:]
    # Only the parent's trace: the inert child wrote nothing.
    assert len(trace_files(str(tmp_path))) == 1, trace_files(str(tmp_path))
