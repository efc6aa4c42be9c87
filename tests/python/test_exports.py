"""The names the module exports, and that no other library can take their
place: a preloaded library defining the annotation entry points, the
instrumentation table and the fork handlers replaces none of them."""

import os
import re
import shutil
import subprocess

import pytest

from qvp_support import BUILD_DIR, MODULE_DIR, check_ok, run_dump, scenario, trace_files
import trace_decoder as td

FIXTURE_LIBS = os.path.join(BUILD_DIR, "tests", "fixture_libs")
EXPORTS = {"PyInit__qvprof", "instrumentation_funcs", "fork_suspend", "atfork_prep",
           "atfork_parent", "atfork_children", "time_offset"}


def module_path():
    names = [n for n in os.listdir(MODULE_DIR) if re.match(r"_qvprof\..*so$", n)]
    assert len(names) == 1, names
    return os.path.join(MODULE_DIR, names[0])


@pytest.mark.skipif(shutil.which("nm") is None, reason="nm (binutils) is not installed")
def test_module_exports_only_its_interface():
    out = subprocess.run(["nm", "-D", "--defined-only", module_path()], check=True,
                         capture_output=True, text=True).stdout
    exported = {line.split()[-1] for line in out.splitlines() if line.strip()}
    assert exported == EXPORTS


PRELOADED = """
import ctypes
pre = ctypes.CDLL(os.environ["INTERPOSER"])
lib = ctypes.CDLL(os.environ["INSTRUMENTED"])
lib.qvpi_test_begin.restype = ctypes.c_uint64
lib.qvpi_test_end.argtypes = [ctypes.c_uint64]
lib.qvpi_test_current_table.restype = ctypes.c_void_p
pre.qvpi_interposer_table.restype = ctypes.c_void_p
print(repr(P.configure(small_config(EnableForkFollow="1"))))
print(repr(P.start_profiling()))
print(lib.qvpi_test_current_table() != pre.qvpi_interposer_table())
lib.qvpi_test_end(lib.qvpi_test_begin(b"lib"))
lib.qvpi_test_marker(b"mark")
pid = os.fork()
if pid == 0:
    lib.qvpi_test_end(lib.qvpi_test_begin(b"child"))
    sys.exit(0)
_, status = os.waitpid(pid, 0)
print(status)
lib.qvpi_test_end(lib.qvpi_test_begin(b"after"))
print(repr(P.stop_profiling()))
print(pre.qvpi_interposer_calls())
print(pid)
"""


def test_preloaded_library_replaces_nothing(tmp_path):
    interposer = os.path.join(FIXTURE_LIBS, "libqvp_interposer.so")
    r = scenario(PRELOADED, tmp_path, env={
        "LD_PRELOAD": interposer, "INTERPOSER": interposer,
        "INSTRUMENTED": os.path.join(FIXTURE_LIBS, "libqvp_instrumented.so")})
    lines = r.stdout.splitlines()
    # The library took the module's table, the fork went through the
    # module's handlers (the child followed it), and nothing of the preloaded
    # library was called.
    assert lines[:6] == ["OK", "OK", "True", "0", "OK", "0"], r.stdout + r.stderr
    child = int(lines[6])

    files = trace_files(str(tmp_path))
    check_ok(run_dump(files))
    texts = {}
    for f in files:
        trace = td.read_trace(f)
        anns = td.annotations(trace)
        texts[trace.header.pid] = sorted(b.text for b, _ in td.ranges(anns).values())
        if trace.header.pid != child:
            assert [a.text for a in anns if a.kind == td.MARKER] == [b"mark"]
    assert texts[child] == [b"child"]
    parent = next(p for p in texts if p != child)
    assert texts[parent] == [b"after", b"lib"]
