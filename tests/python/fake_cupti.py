"""The fake CUPTI (tests/fake_cupti) for tests that run a program: the
directories to put on LD_LIBRARY_PATH, and the call log it writes to the
file named by FAKE_CUPTI_LOG_FILE (layout in fake_cupti_control.h).

A script run with env(...) finds the fake wherever the product looks for
libcupti.so.13, and reaches its control functions with
ctypes.CDLL("libcupti.so.13")."""

import os
import struct
from collections import namedtuple

from qvp_support import BUILD_DIR

FAKE_DIR = os.path.join(BUILD_DIR, "tests", "fake_cupti")
LIB_DIR = os.path.join(FAKE_DIR, "lib")          # the fake
NOSYM_DIR = os.path.join(FAKE_DIR, "nosym")      # lacks cuptiActivityGetNextRecord
MISSING_DIR = os.path.join(FAKE_DIR, "missing")  # files that are no library

# FakeCuptiOp codes.
OPS = {
    "ACTIVITY_ENABLE": 0, "ACTIVITY_DISABLE": 1, "SUBSCRIBE": 2, "ENABLE_DOMAIN": 3,
    "UNSUBSCRIBE": 4, "ACTIVITY_REGISTER_CALLBACKS": 5, "ACTIVITY_FLUSH_ALL": 6,
    "GET_RESULT_STRING": 7, "GET_TIMESTAMP": 8, "ACTIVITY_GET_NEXT_RECORD": 9,
    "EV_TRACE_CALLBACK": 16, "EV_TRACE_CALLBACK_DONE": 17, "EV_BUFFER_REQUESTED": 18,
    "EV_BUFFER_REQUESTED_DONE": 19, "EV_BUFFER_COMPLETED": 20, "EV_BUFFER_COMPLETED_DONE": 21,
}

Call = namedtuple("Call", "seq op pid tid result args")

_HEADER = struct.Struct("<8sIIQQQ23Q4Q")
_ENTRY = struct.Struct("<QiiiI4QII")


def available():
    """True when the build has the fake (the CUDA toolkit was found)."""
    return os.path.exists(os.path.join(LIB_DIR, "libcupti.so.13"))


def env(lib_dir=LIB_DIR, log_file=None):
    """Environment entries that make a program load libcupti.so.13 from
    lib_dir, and log the fake's calls to log_file when given."""
    paths = [lib_dir] + [p for p in os.environ.get("LD_LIBRARY_PATH", "").split(":") if p]
    out = {"LD_LIBRARY_PATH": ":".join(paths)}
    if log_file is not None:
        out["FAKE_CUPTI_LOG_FILE"] = str(log_file)
    return out


def read_log(path):
    """The complete entries of a log file, in order ([] when it is missing)."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError:
        return []
    if len(data) < _HEADER.size:
        return []
    fields = _HEADER.unpack_from(data, 0)
    magic, entry_size, capacity, used = fields[0], fields[2], fields[3], fields[4]
    if magic != b"FAKECUPT" or entry_size != _ENTRY.size:
        return []
    calls = []
    for i in range(min(used, capacity)):
        seq, op, pid, tid, result, a0, a1, a2, a3, ready, _ = _ENTRY.unpack_from(
            data, _HEADER.size + i * _ENTRY.size)
        if ready:
            calls.append(Call(seq, op, pid, tid, result, (a0, a1, a2, a3)))
    return calls
