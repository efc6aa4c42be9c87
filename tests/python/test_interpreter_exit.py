"""The script ends while a daemon thread is inside a control operation: the
interpreter ends that thread when it asks for the interpreter lock back, and
the process exits normally with its trace completed by the exit-time stop."""

import pytest

from qvp_support import check_ok, run_dump, scenario, trace_files
import trace_decoder as td

RUNS = 3

# A daemon thread cycles a pair of control operations without pause; the
# main thread waits until it has done a few cycles, annotates and ends the
# script, so the interpreter finalizes while the daemon is (most likely)
# inside one of the operations, with the interpreter lock released.
DAEMON_CYCLES_AT_EXIT = """
import threading
print(repr(P.configure(small_config())))
print(repr(P.start_profiling()))
cycles = 0
failures = []

def cycle():
    global cycles
    while True:
        for op in (P.%(first)s, P.%(second)s):
            s = repr(op())
            if s != "OK":
                failures.append(s)
        cycles += 1

threading.Thread(target=cycle, daemon=True).start()
deadline = time.monotonic() + 30
while cycles < 5 and time.monotonic() < deadline:
    time.sleep(0.001)
_qvprof.annotation_end(_qvprof.annotation_begin("last"))
print("cycles", cycles >= 5, "failures", failures)
"""


@pytest.mark.parametrize("first,second", [("stop_profiling", "start_profiling"),
                                          ("suspend_profiling", "resume_profiling")])
def test_script_ends_while_a_daemon_thread_is_in_a_control_operation(tmp_path, first, second):
    code = DAEMON_CYCLES_AT_EXIT % {"first": first, "second": second}
    for run in range(RUNS):
        out = tmp_path / ("run%d" % run)
        out.mkdir()
        # An abort (std::terminate in the daemon thread) fails check_ok; a
        # hang fails at the timeout.
        r = scenario(code, out, timeout=60)
        assert r.stdout.splitlines() == ["OK", "OK", "cycles True failures []"], r.stdout
        files = trace_files(str(out))
        assert files, "run %d left no trace file" % run
        # Every file is complete: closed by a stop of the daemon thread or
        # by the exit-time stop.
        check_ok(run_dump(files))
        if first == "suspend_profiling":
            # One trace, continued across the suspends; the exit-time stop
            # wrote what was buffered, the main thread's last annotation too.
            assert len(files) == 1, files
            anns = td.annotations(td.read_trace(files[0]))
            assert b"last" in [a.text for a in anns if a.kind == td.BEGIN]
