"""From a Python script to trace files: payloads, threads, suspend/resume and
fork, checked with qvprof-dump and with the test decoder."""

import os
import re

import pytest

from qvp_support import check_ok, run_dump, scenario, trace_files
import trace_decoder as td


def pid_of(path):
    return int(re.match(r"t_(\d+)_0\.qvpraw$", os.path.basename(path)).group(1))


def test_annotation_payloads(tmp_path):
    r = scenario("""
        class Int(int):
            pass
        class Index:
            def __index__(self):
                return 77
        print(repr(P.configure(small_config())))
        print(repr(P.start_profiling()))
        for t in ["", "1234567", "12345678", b"a\\x00b", "h\\u00e9llo"]:
            print(_qvprof.annotation_begin(t))
        for i in [Int(12345), Index(), 2 ** 64 - 1, True]:
            _qvprof.annotation_end(i)
        print(repr(P.stop_profiling()))
        """, tmp_path)
    assert r.stdout.split() == ["OK", "OK", "0", "1", "2", "3", "4", "OK"]
    (path,) = trace_files(str(tmp_path))
    check_ok(run_dump([path]))
    trace = td.read_trace(path)
    assert trace.header.pid == pid_of(path)
    anns = td.annotations(trace)
    # The annotator's clock-offset record comes first.
    assert anns[0].kind == td.TIME_MARKER
    begins = [a for a in anns if a.kind == td.BEGIN]
    expected = [b"", b"1234567", b"12345678", b"a\x00b", "h\u00e9llo".encode()]
    assert [a.correlation for a in begins] == [0, 1, 2, 3, 4]
    for a, text in zip(begins, expected):
        assert len(a.payload) == td.begin_payload_size(len(text))
        assert a.payload[8:8 + len(text)] == text and a.payload[8 + len(text)] == 0
    assert [len(a.payload) for a in begins[:3]] == [16, 16, 24]
    ends = [a.correlation for a in anns if a.kind == td.END]
    assert ends == [12345, 77, 2 ** 64 - 1, 1]
    assert all(a.pid == trace.header.pid for a in anns)


FORK_SCRIPT = """
import threading
print(repr(P.configure(small_config(EnableForkFollow=os.environ["FF"]))))
print(repr(P.start_profiling()))
def work(n):
    for i in range(2000):
        _qvprof.annotation_end(_qvprof.annotation_begin("t%d %d" % (n, i)))
threads = [threading.Thread(target=work, args=(n,)) for n in range(4)]
for t in threads: t.start()
for t in threads: t.join()
print(repr(P.suspend_profiling()))
for i in range(10):
    _qvprof.annotation_end(_qvprof.annotation_begin("suspended %d" % i))
print(repr(P.resume_profiling()))
around = _qvprof.annotation_begin("around fork")
pid = os.fork()
if pid == 0:
    for i in range(100):
        _qvprof.annotation_end(_qvprof.annotation_begin("child %d" % i))
    sys.exit(0)  # the exit-time stop completes the child's trace
_qvprof.annotation_end(around)
_, status = os.waitpid(pid, 0)
print("child", pid, status)
print(repr(P.stop_profiling()))
"""


@pytest.mark.parametrize("follow", ["1", "0"])
def test_threads_suspend_and_fork(tmp_path, follow):
    r = scenario(FORK_SCRIPT, tmp_path, env={"FF": follow})
    lines = r.stdout.splitlines()
    child_pid = int(lines[4].split()[1])
    assert lines == ["OK", "OK", "OK", "OK", "child %d 0" % child_pid, "OK"]

    files = trace_files(str(tmp_path))
    check_ok(run_dump(files))
    by_pid = {pid_of(f): td.read_trace(f) for f in files}
    parent_pid = next(p for p in by_pid if p != child_pid)
    assert sorted(by_pid) == sorted([parent_pid] + ([child_pid] if follow == "1" else []))

    parent = by_pid[parent_pid]
    anns = td.annotations(parent)
    assert {a.pid for a in anns} == {parent_pid}
    pairs = td.ranges(anns)
    texts = sorted(b.text for b, _ in pairs.values())
    expected = sorted([b"t%d %d" % (n, i) for n in range(4) for i in range(2000)]
                      + [b"suspended %d" % i for i in range(10)] + [b"around fork"])
    assert texts == expected
    # Each thread's annotations carry that thread's id.
    tids = {b.text.split()[0]: b.tid for b, _ in pairs.values() if b.text.startswith(b"t")}
    assert len(set(tids.values())) == 4

    if follow == "1":
        child = by_pid[child_pid]
        assert child.header.pid == child_pid
        child_anns = td.annotations(child)
        # Nothing the parent buffered before the fork reappears in the child.
        assert {a.pid for a in child_anns} == {child_pid}
        child_texts = sorted(b.text for b, _ in td.ranges(child_anns).values())
        assert child_texts == sorted(b"child %d" % i for i in range(100))


THREAD_FORK_SCRIPT = """
import threading
print(repr(P.configure(small_config(EnableForkFollow="1"))))
print(repr(P.start_profiling()))
child = []
def fork_and_return():
    pid = os.fork()
    if pid == 0:
        _qvprof.annotation_end(_qvprof.annotation_begin("child"))
        return  # the child's only thread ends here
    child.append(pid)
t = threading.Thread(target=fork_and_return)
t.start()
t.join()
deadline = time.monotonic() + 30
status = None
while status is None and time.monotonic() < deadline:
    pid, st = os.waitpid(child[0], os.WNOHANG)
    if pid != 0:
        status = st
    else:
        time.sleep(0.05)
if status is None:
    os.kill(child[0], 9)
    os.waitpid(child[0], 0)
print("child", child[0], "hung" if status is None else status)
print(repr(P.stop_profiling()))
"""


def test_child_of_a_thread_ends_with_its_thread(tmp_path):
    """A following child forked from a Python thread other than the main one
    ends when that thread returns, exit status 0, with a complete trace: the
    profiler's writer thread does not keep it alive."""
    r = scenario(THREAD_FORK_SCRIPT, tmp_path, timeout=90)
    lines = r.stdout.splitlines()
    child_pid = int(lines[2].split()[1])
    assert lines == ["OK", "OK", "child %d 0" % child_pid, "OK"]
    files = trace_files(str(tmp_path))
    check_ok(run_dump(files))
    by_pid = {pid_of(f): td.read_trace(f) for f in files}
    assert child_pid in by_pid and len(by_pid) == 2
    child_anns = td.annotations(by_pid[child_pid])
    assert [b.text for b, _ in td.ranges(child_anns).values()] == [b"child"]
