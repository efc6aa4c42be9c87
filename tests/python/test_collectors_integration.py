"""The collectors through the Python module: the default configuration
(GPU capture on) with the toolkit's own libcupti, and GPU records from the
fake CUPTI reaching the trace."""

import os

import pytest

import fake_cupti
from qvp_support import WARN_DEFAULT, scenario, trace_files
import trace_decoder as td

GPU_HW_TYPE = 1
CUDA_API = 9  # GPU record kind of a traced driver API call


def _without_fake():
    """LD_LIBRARY_PATH without the fake's directories: the loader finds the
    toolkit's libcupti (or none) as it would for a user."""
    kept = [p for p in os.environ.get("LD_LIBRARY_PATH", "").split(":")
            if p and not p.startswith(fake_cupti.FAKE_DIR)]
    return {"LD_LIBRARY_PATH": ":".join(kept)}


def test_default_configuration_with_the_real_cupti(tmp_path):
    env = dict(_without_fake(), QVP_OUTPUT_FILE_NAME=str(tmp_path / "d_%p"))
    r = scenario("""
        import ctypes
        print(repr(P.start_profiling()))
        try:
            lib = ctypes.CDLL("libcupti.so.13", mode=os.RTLD_NOLOAD | os.RTLD_NOW)
            print("fake" if hasattr(lib, "fake_cupti_is_fake") else "real")
        except OSError:
            print("none")
        for i in range(3):
            _qvprof.annotation_end(_qvprof.annotation_begin("step%d" % i))
        print(repr(P.stop_profiling()))
        """, tmp_path, env=env)
    lines = r.stdout.splitlines()
    assert lines[0] == "OK" and lines[2] == "OK", r.stderr
    assert lines[1] != "fake"
    if fake_cupti.available():  # built with the toolkit: its library is loaded
        assert lines[1] == "real", r.stderr
    assert len(r.log_lines("WARNING", WARN_DEFAULT)) == 1
    errors = [l for l in r.stderr.splitlines() if l.startswith("LOG(ERROR)")]
    assert len(errors) == 1, r.stderr
    assert "GPU activity is not recorded: " in errors[0]
    files = trace_files(str(tmp_path))
    assert len(files) == 1
    pairs = td.ranges(td.annotations(td.read_trace(files[0])))
    assert sorted(b.text for b, _ in pairs.values()) == [b"step0", b"step1", b"step2"]


@pytest.mark.skipif(not fake_cupti.available(), reason="built without the CUDA toolkit")
def test_gpu_records_of_the_fake_reach_the_trace(tmp_path):
    r = scenario("""
        import ctypes
        print(repr(P.configure(small_config(EnableCuda="1"))))
        print(repr(P.start_profiling()))
        lib = ctypes.CDLL("libcupti.so.13")
        assert lib.fake_cupti_is_fake() == 1
        print(lib.fake_cupti_driver_call(307, b"cuLaunchKernel", 0))
        _qvprof.annotation_end(_qvprof.annotation_begin("step"))
        print(repr(P.stop_profiling()))
        """, tmp_path, env=fake_cupti.env())
    assert r.stdout.splitlines() == ["OK", "OK", "3", "OK"]
    files = trace_files(str(tmp_path))
    assert len(files) == 1
    trace = td.read_trace(files[0])
    api = [x for x in trace.records()
           if x.hw_type == GPU_HW_TYPE and (x.kind & 0xFFF) == CUDA_API]
    assert len(api) == 1
    assert api[0].pid == int(os.path.basename(files[0]).split("_")[1])
    pairs = td.ranges(td.annotations(trace))
    assert [b.text for b, _ in pairs.values()] == [b"step"]
