"""A real client: the PyTorch training job of examples/train.py, whose
DataLoader forks two worker processes, profiled with fork following on,
with and without CPU sampling, and with persistent workers, which the
interpreter's exit ends with SIGTERM."""

import os
import sys

import pytest

from qvp_support import REPO, check_ok, perf_events_missing, run, run_dump, trace_files
import trace_decoder as td

torch = pytest.importorskip("torch")

TRAIN = os.path.join(REPO, "examples", "train.py")
STEPS = 20
BATCH = 32


def train(*args):
    r = check_ok(run([sys.executable, TRAIN, "--steps", str(STEPS), *args], timeout=120))
    return r, r.stdout.splitlines()[-1]


@pytest.mark.parametrize("cpu_sampling,epochs,persistent", [
    (True, 1, False), (False, 1, False), (False, 3, True)],
    ids=["sampling", "annotations", "persistent-workers"])
def test_profiled_training(tmp_path, cpu_sampling, epochs, persistent):
    if cpu_sampling and perf_events_missing():
        pytest.skip(perf_events_missing())
    out = tmp_path / "traces"
    loader = ["--epochs", str(epochs)] + (["--persistent-workers"] if persistent else [])
    profiled, loss = train("--out", str(out), "--cpu-sampling", "on" if cpu_sampling else "off",
                           *loader)
    _, baseline_loss = train("--no-profiler", *loader)
    # The profiler does not change what the job computes.
    assert loss.startswith("final loss: ")
    assert loss == baseline_loss

    files = trace_files(str(out))
    check_ok(run_dump(files))
    traces = [td.read_trace(f) for f in files]  # every file complete and well formed
    by_pid = {t.header.pid: t for t in traces}
    assert len(by_pid) == 3, files  # the job and its two workers

    steps_seen, loads = None, 0
    for pid, trace in by_pid.items():
        anns = td.annotations(trace)
        assert {a.pid for a in anns} == {pid}
        pairs = td.ranges(anns)
        texts = [b.text for b, _ in pairs.values()]
        loads += texts.count(b"load sample")
        cpu = td.cpu_records(trace)
        samples = [c for c in cpu if c.kind == td.CPU_SAMPLE]
        # Each process's samples are in its own file only.
        assert {c.pid for c in samples} <= {pid}
        if not cpu_sampling:
            assert cpu == []
        if any(t.startswith(b"step ") for t in texts):
            assert steps_seen is None, "steps in two files"
            steps_seen = check_steps(pairs)
            if cpu_sampling:  # the training loop ran on the sampled thread
                assert any(c.kind == td.CPU_CONFIGURATION for c in cpu)
                assert samples
    assert steps_seen == STEPS * epochs
    # Every sample was loaded, by the workers, and is in their traces:
    # persistent workers too, which the interpreter's exit ends by SIGTERM.
    assert loads == STEPS * BATCH * epochs


def check_steps(pairs):
    """Every step's range holds its forward, backward and optimizer ranges."""
    steps = sorted((b for b, _ in pairs.values() if b.text.startswith(b"step ")),
                   key=lambda b: b.timestamp)
    assert [b.text for b in steps] == [b"step %d" % i for i in range(len(steps))]
    inner = sorted((p for p in pairs.values()
                    if p[0].text in (b"forward", b"backward", b"optimizer")),
                   key=lambda p: p[0].timestamp)
    for step in steps:
        end = pairs[step.correlation][1]
        inside = [b.text for b, e in inner
                  if step.timestamp <= b.timestamp and e.timestamp <= end.timestamp]
        assert inside == [b"forward", b"backward", b"optimizer"]
    return len(steps)


def test_binding_errors_with_torch_loaded_first():
    """Errors raised inside the module (C++ exceptions turned into Python
    ones) must work when PyTorch brought the C++ runtime into the process."""
    r = check_ok(run([sys.executable, "-c", """
import torch, _qvprof
c = _qvprof.Config()
for bad in ({"k": 1}, "k=v"):
    try:
        c.profiler = bad
    except TypeError:
        print("TypeError")
c.profiler = {b"\\xff": "v"}
try:
    c.profiler
except UnicodeDecodeError:
    print("UnicodeDecodeError")
"""], timeout=60))
    assert r.stdout.split() == ["TypeError", "TypeError", "UnicodeDecodeError"]
