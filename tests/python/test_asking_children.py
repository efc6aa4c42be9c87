"""A process asks only the forked children that record and still run this
profiler to write what they hold: a child that exec'd adds nothing to its
parent's exit, and workers that end each epoch ask nobody."""

import os
import sys

import pytest

from qvp_support import REPO, check_ok, run, scenario

LATE = "did not write their records"

# A following child that execs: its process runs on, but no longer runs the
# profiler. The parent asks as the interpreter's exit does, and says how
# long the request took.
EXECED_CHILD = """
import subprocess, signal
P.configure(small_config(EnableForkFollow="1"))
print("start", repr(P.start_profiling()))
_qvprof.annotation_end(_qvprof.annotation_begin("before"))
if MODE == "fork-exec":
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        _qvprof.annotation_end(_qvprof.annotation_begin("child"))
        os.execv("/bin/sleep", ["sleep", "60"])
    os.close(w)
    os.read(r, 1)  # the write end closes at the exec
else:
    child = subprocess.Popen(["/bin/sleep", "60"], preexec_fn=lambda: None)
    pid = child.pid
if STOP_FIRST:
    print("stop", repr(P.stop_profiling()))
t0 = time.monotonic()
_qvprof._write_forked_children()
print("asked in %.3f s" % (time.monotonic() - t0))
os.kill(pid, signal.SIGKILL)
os.waitpid(pid, 0)
"""


@pytest.mark.parametrize("mode", ["fork-exec", "popen-preexec"])
@pytest.mark.parametrize("stop_first", [False, True], ids=["active", "stopped"])
def test_an_execed_child_is_not_waited_for(tmp_path, mode, stop_first):
    code = "MODE = %r\nSTOP_FIRST = %r\n" % (mode, stop_first) + EXECED_CHILD
    r = scenario(code, tmp_path)
    assert "start OK" in r.stdout
    assert r.log_lines("WARNING", LATE) == [], r.stderr[-2000:]


# Two processes of one tree ask at the same time, each with a following
# child of its own that answers: neither waits for the other's children,
# and neither counts a child as late.
TWO_ASKERS = """
import signal
P.configure(small_config(EnableForkFollow="1"))
print("start", repr(P.start_profiling()))
def idle_child():
    pid = os.fork()
    if pid == 0:
        _qvprof.annotation_end(_qvprof.annotation_begin("child"))
        time.sleep(60)
        os._exit(0)
    return pid
asker = os.fork()
mine = idle_child()  # one child for the asker, one for the parent
time.sleep(0.2)
for _ in range(10):
    _qvprof._write_forked_children()
os.kill(mine, signal.SIGKILL)
os.waitpid(mine, 0)
if asker == 0:
    os._exit(0)
os.waitpid(asker, 0)
print("stop", repr(P.stop_profiling()))
"""


def test_two_processes_ask_at_once(tmp_path):
    r = scenario(TWO_ASKERS, tmp_path)
    assert "stop OK" in r.stdout, r.stdout
    assert r.log_lines("WARNING", LATE) == [], r.stderr[-2000:]


torch = pytest.importorskip("torch")


# The default DataLoader ends its workers at each epoch's end; each worker
# runs the interpreter's exit hooks, which ask its own children (none).
def test_epoch_ends_of_dataloader_workers_ask_nobody(tmp_path):
    r = check_ok(run([sys.executable, os.path.join(REPO, "examples", "train.py"),
                      "--out", str(tmp_path / "traces"), "--cpu-sampling", "off",
                      "--steps", "4", "--workers", "4", "--epochs", "3"], timeout=180))
    assert r.log_lines("WARNING", LATE) == [], r.stderr[-3000:]
