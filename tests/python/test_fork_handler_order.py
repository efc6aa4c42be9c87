"""Fork handlers of a library loaded after the profiler: CUPTI (here the
fake, found on the library path and loaded at the first GPU start) takes
its own lock in its fork prepare handler and is called by the control
operations. Native threads fork in a loop while the script cycles
start/stop with GPU capture on: nothing may hang, every operation
succeeds."""

import os

import pytest

import fake_cupti
from qvp_support import BUILD_DIR, check_ok, run_dump, scenario, trace_files

INSTRUMENTED = os.path.join(BUILD_DIR, "tests", "fixture_libs", "libqvp_instrumented.so")

CYCLES = 30

FORKS_DURING_GPU_CONTROL = """
import ctypes
lib = ctypes.CDLL(os.environ["INSTRUMENTED"])
c = small_config(BucketCount="8", EnableCuda="1", EnableForkFollow="1")
print("configure 0", repr(P.configure(c)))
lib.qvpi_test_start_forkers(4)
for i in range(%(cycles)d):
    print("start", i, repr(P.start_profiling()))
    _qvprof.annotation_end(_qvprof.annotation_begin("cycle"))
    print("stop", i, repr(P.stop_profiling()))
for i in range(%(cycles)d):
    print("start", i, repr(P.start_profiling()))
    print("suspend", i, repr(P.suspend_profiling()))
    print("resume", i, repr(P.resume_profiling()))
    print("stop", i, repr(P.stop_profiling()))
forks, failures = ctypes.c_int(), ctypes.c_int()
lib.qvpi_test_stop_forkers(ctypes.byref(forks), ctypes.byref(failures))
print("forks", forks.value, failures.value)
cupti = ctypes.CDLL("libcupti.so.13")
print("fake", cupti.fake_cupti_is_fake())
""" % {"cycles": CYCLES}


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
    _, forks, failures = forks_line.split()
    assert int(forks) > 0 and int(failures) == 0, forks_line
    files = trace_files(str(tmp_path))
    assert files
    check_ok(run_dump(files, timeout=120))
