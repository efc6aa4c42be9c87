"""Whether this process may open the perf events that the profiler's CPU
sampling needs.

The profiler checks each "EventConfigs" setting at configure time by opening
it for every process on CPU 0, which takes root (or CAP_PERFMON, or
kernel.perf_event_paranoid at 0 or below). This probe opens the software
cpu-clock event the same way, so a script can leave CPU sampling off instead
of failing its configure.
"""

import ctypes
import errno
import os

SYS_PERF_EVENT_OPEN = 298  # x86-64
PERF_FLAG_FD_CLOEXEC = 8


def perf_events_missing():
    """The reason CPU sampling cannot work here, or None when it can."""
    libc = ctypes.CDLL(None, use_errno=True)
    attr = (ctypes.c_uint64 * 16)()  # 128 zeroed bytes
    attr[0] = 1 | (64 << 32)  # type PERF_TYPE_SOFTWARE; size: the first layout
    attr[1] = 0  # config PERF_COUNT_SW_CPU_CLOCK
    attr[5] = 1 << 5  # exclude_kernel
    libc.syscall.restype = ctypes.c_long
    fd = libc.syscall(ctypes.c_long(SYS_PERF_EVENT_OPEN), attr, ctypes.c_int(-1),
                      ctypes.c_int(0), ctypes.c_int(-1), ctypes.c_ulong(PERF_FLAG_FD_CLOEXEC))
    if fd < 0:
        e = ctypes.get_errno()
        return ("perf_event_open(cpu-clock, every process, CPU 0) fails with %s "
                "(needs root, CAP_PERFMON or kernel.perf_event_paranoid <= 0)"
                % errno.errorcode.get(e, e))
    os.close(fd)
    return None
