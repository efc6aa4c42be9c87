"""A process asks only its own forked children that record and still run
this profiler to write what they hold: a child that exec'd adds nothing to
its parent's exit, and workers that end each epoch ask nobody."""

import pytest

from qvp_support import scenario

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


torch = pytest.importorskip("torch")

# A plain DataLoader (workers end at each epoch's end, no hook of the
# script's own): as each worker ends, the interpreter's exit hooks ask its
# own children, of which it has none, while its siblings still record.
DATALOADER_EPOCHS = """
import torch
from torch.utils.data import DataLoader, Dataset
class Items(Dataset):
    def __len__(self):
        return 64
    def __getitem__(self, i):
        _qvprof.annotation_end(_qvprof.annotation_begin("load sample"))
        return torch.tensor([float(i)])
P.configure(small_config(EnableForkFollow=FOLLOW))
print("start", repr(P.start_profiling()))
loader = DataLoader(Items(), batch_size=8, num_workers=4)
for epoch in range(3):
    t0 = time.monotonic()
    total = sum(float(b.sum()) for b in loader)
    print("epoch %d: %.3f s, sum %d" % (epoch, time.monotonic() - t0, total))
print("stop", repr(P.stop_profiling()))
"""


def test_epoch_ends_of_dataloader_workers_ask_nobody(tmp_path):
    r = scenario("FOLLOW = '1'\n" + DATALOADER_EPOCHS, tmp_path, timeout=180)
    assert "stop OK" in r.stdout, r.stdout
    assert r.stdout.count("sum 2016") == 3, r.stdout
    assert r.log_lines("WARNING", LATE) == [], r.stderr[-3000:]
