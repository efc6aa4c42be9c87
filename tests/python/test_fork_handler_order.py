"""Fork handlers of a library loaded after the profiler: CUPTI (here the
fake, found on the library path and loaded at the first GPU start) takes
its own lock in its fork prepare handler and is called by the control
operations. Native threads fork as each operation begins while the script
cycles start/stop with GPU capture on: nothing may hang, every operation
succeeds."""

import os

import pytest

import fake_cupti
from qvp_support import BUILD_DIR, check_ok, run_dump, scenario, trace_files

INSTRUMENTED = os.path.join(BUILD_DIR, "tests", "fixture_libs", "libqvp_instrumented.so")

CYCLES = 30
# Forks the native threads make as each operation begins (by whichever is
# free): they meet the operation, and their number does not grow with the
# time it takes (a fork of this process costs tens of milliseconds where
# cores are scarce).
FORKS_PER_CALL = 1

FORKS_DURING_GPU_CONTROL = """
import ctypes
lib = ctypes.CDLL(os.environ["INSTRUMENTED"])
c = small_config(BucketCount="8", EnableCuda="1", EnableForkFollow="1")
print("configure 0", repr(P.configure(c)))
lib.qvpi_test_start_forkers(4)

def control(name, i, call):
    lib.qvpi_test_call_begins(%(forks)d)
    s = repr(call())
    lib.qvpi_test_call_ends()
    print(name, i, s)

for i in range(%(cycles)d):
    control("start", i, P.start_profiling)
    _qvprof.annotation_end(_qvprof.annotation_begin("cycle"))
    control("stop", i, P.stop_profiling)
for i in range(%(cycles)d):
    control("start", i, P.start_profiling)
    control("suspend", i, P.suspend_profiling)
    control("resume", i, P.resume_profiling)
    control("stop", i, P.stop_profiling)
forks, failures, during = ctypes.c_int(), ctypes.c_int(), ctypes.c_int()
lib.qvpi_test_stop_forkers(ctypes.byref(forks), ctypes.byref(failures), ctypes.byref(during))
print("forks", forks.value, failures.value, during.value)
cupti = ctypes.CDLL("libcupti.so.13")
print("fake", cupti.fake_cupti_is_fake())
""" % {"cycles": CYCLES, "forks": FORKS_PER_CALL}


@pytest.mark.skipif(not fake_cupti.available(), reason="built without the CUDA toolkit")
def test_forks_while_gpu_capture_starts_and_stops(tmp_path):
    # A hang (the scenario's timeout) fails the test.
    r = scenario(FORKS_DURING_GPU_CONTROL, tmp_path, timeout=60,
                 env=dict(fake_cupti.env(), INSTRUMENTED=INSTRUMENTED))
    lines = r.stdout.splitlines()
    assert lines[-1] == "fake 1", r.stdout
    statuses = [l for l in lines[:-1] if not l.startswith("forks ")]
    assert len(statuses) == 1 + 6 * CYCLES, r.stdout + r.stderr[-3000:]
    bad = [l for l in statuses if not l.endswith(" OK")]
    assert bad == [], "\n".join(bad) + "\n" + r.stderr[-3000:]
    (forks_line,) = [l for l in lines if l.startswith("forks ")]
    _, forks, failures, during = forks_line.split()
    # Forks were begun while operations ran, and none failed.
    assert int(during) > 0 and int(failures) == 0, forks_line
    files = trace_files(str(tmp_path))
    assert files
    check_ok(run_dump(files, timeout=120))
