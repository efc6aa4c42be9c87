"""The fake CUPTI as a program started by a test sees it: found through
LD_LIBRARY_PATH, controlled through ctypes, its calls read from the log
file; and the "library missing" variants."""

import pytest

import fake_cupti
from qvp_support import check_ok, run_python

pytestmark = pytest.mark.skipif(not fake_cupti.available(),
                                reason="built without the CUDA toolkit")

DRIVE = """
import ctypes
lib = ctypes.CDLL("libcupti.so.13")
assert lib.fake_cupti_is_fake() == 1
lib.fake_cupti_set_result(2, 39, -1)            # cuptiSubscribe fails with 39
handle = ctypes.c_void_p(0x1234)
print(lib.cuptiSubscribe(ctypes.byref(handle), None, None), hex(handle.value))
print(lib.cuptiActivityEnable(3))
"""


def test_program_finds_and_drives_the_fake(tmp_path):
    log = tmp_path / "fake_cupti.log"
    r = check_ok(run_python(DRIVE, env=fake_cupti.env(log_file=log)))
    assert r.stdout.split() == ["39", "0x1234", "0"]
    calls = fake_cupti.read_log(log)
    assert [(c.op, c.result) for c in calls] == [
        (fake_cupti.OPS["SUBSCRIBE"], 39), (fake_cupti.OPS["ACTIVITY_ENABLE"], 0)]
    assert calls[1].args[0] == 3


@pytest.mark.parametrize("lib_dir,expected", [
    (fake_cupti.MISSING_DIR, "missing"),
    (fake_cupti.NOSYM_DIR, "nosym"),
])
def test_library_missing_variants(lib_dir, expected):
    code = """
    import ctypes
    try:
        lib = ctypes.CDLL("libcupti.so.13")
    except OSError:
        print("missing")
    else:
        print("nosym" if not hasattr(lib, "cuptiActivityGetNextRecord")
              and hasattr(lib, "cuptiActivityFlushAll") else "complete")
    """
    r = check_ok(run_python(code, env=fake_cupti.env(lib_dir=lib_dir)))
    assert r.stdout.strip() == expected
