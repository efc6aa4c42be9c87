"""Interpreter exit while native threads fork: the exit-time stop completes
the trace and the process ends with status 0, however the forks fall."""

import os

from qvp_support import BUILD_DIR, check_ok, run_dump, scenario, trace_files

INSTRUMENTED = os.path.join(BUILD_DIR, "tests", "fixture_libs", "libqvp_instrumented.so")

RUNS = 8

# A daemon thread starts the library's native threads, which fork in a loop
# (each child leaves at once) until the process ends; the main thread ends
# the script while profiling.
EXIT_WHILE_FORKING = """
import ctypes, threading
lib = ctypes.CDLL(os.environ["INSTRUMENTED"])
print(repr(P.configure(small_config(EnableForkFollow=os.environ["FOLLOW"]))))
print(repr(P.start_profiling()))
_qvprof.annotation_end(_qvprof.annotation_begin("before"))
started = threading.Event()

def fork_forever():
    lib.qvpi_test_start_forkers(4)
    started.set()

threading.Thread(target=fork_forever, daemon=True).start()
started.wait()
"""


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
