"""Profiler control and the default configuration, each scenario in a fresh
interpreter (the profiler exists once per process)."""

from qvp_support import ERR_UNCONFIGURED, WARN_DEFAULT, check_ok, run_dump, scenario, trace_files
import trace_decoder as td


def test_annotation_begin_configures_once_and_does_not_start(tmp_path):
    r = scenario("""
        a = _qvprof.annotation_begin("first")
        b = _qvprof.annotation_begin("second")
        print(a, b, type(a).__name__)
        print(repr(P.stop_profiling()))
        print(repr(P.configure(small_config())))
        """, tmp_path)
    assert r.stdout.splitlines() == ["0 1 int", "Profiling not running", "Already configured!"]
    assert len(r.log_lines("WARNING", WARN_DEFAULT)) == 1
    assert trace_files(str(tmp_path)) == []


def test_annotation_end_unconfigured_logs_and_changes_nothing(tmp_path):
    r = scenario("""
        print(_qvprof.annotation_end(5))
        print(repr(P.configure(small_config())))
        print(_qvprof.annotation_begin("x"))
        """, tmp_path)
    assert r.stdout.splitlines() == ["None", "OK", "0"]
    assert len(r.log_lines("ERROR", ERR_UNCONFIGURED)) == 1
    assert r.log_lines("WARNING", WARN_DEFAULT) == []


def test_start_on_fresh_process_returns_its_status(tmp_path):
    # QVP_OUTPUT_FILE_NAME also steers the default configuration's output.
    r = scenario("""
        s = P.start_profiling()
        print(type(s).__name__, repr(s))
        i = _qvprof.annotation_begin("step")
        _qvprof.annotation_end(i)
        print(repr(P.start_profiling()))
        print(repr(P.stop_profiling()))
        print(repr(P.stop_profiling()))
        """, tmp_path, env={"QVP_OUTPUT_FILE_NAME": str(tmp_path / "d_%p")})
    assert r.stdout.splitlines() == ["Status OK", "Profiling is still running", "OK",
                                     "Profiling not running"]
    assert len(r.log_lines("WARNING", WARN_DEFAULT)) == 1
    files = trace_files(str(tmp_path))
    assert len(files) == 1
    pairs = td.ranges(td.annotations(td.read_trace(files[0])))
    assert [b.text for b, _ in pairs.values()] == [b"step"]


def test_configured_script_control(tmp_path):
    r = scenario("""
        print(repr(P.configure(small_config())))
        print(repr(P.configure(small_config())))
        print(repr(P.stop_profiling()))
        print(repr(P.start_profiling()))
        print(repr(P.resume_profiling()))
        print(repr(P.suspend_profiling()), repr(P.suspend_profiling()))
        print(repr(P.resume_profiling()))
        print(repr(P.stop_profiling()))
        print(P.instance() is P, _qvprof.QVProfiler.instance() is P)
        """, tmp_path)
    assert r.stdout.splitlines() == [
        "OK", "Already configured!",
        "Profiling not running",
        "OK", "Profiling is already active!", "OK OK", "OK", "OK", "True True"]
    assert r.log_lines("WARNING", WARN_DEFAULT) == []


def test_empty_map_adds_no_section(tmp_path):
    """Under the hosted service a "QVPROF" section fixes the output pattern;
    a Config with an empty profiler map gives no section, so the default
    pattern (in the working directory) applies."""
    code = """
        c = _qvprof.Config()
        if os.environ["WITH_SECTION"] == "1":
            c.profiler = {"BucketCount": "4"}
        print(repr(P.configure(c)))
        """
    hosted = {"QV_CURRENT_HOST": "algo-1"}
    r = scenario(code, tmp_path, env=dict(hosted, WITH_SECTION="0"))
    assert r.stdout.splitlines() == ["OK"]
    assert r.log_lines("WARNING", "Setting output file in Quivane environment is not allowed!") == []
    r = scenario(code, tmp_path, env=dict(hosted, WITH_SECTION="1"))
    assert r.stdout.splitlines() == ["OK"]
    assert len(r.log_lines("WARNING",
                           "Setting output file in Quivane environment is not allowed!")) == 1


def test_annotations_never_block_without_a_writer(tmp_path):
    """Two 1 MB buffers and no writer: the annotations that find no free
    buffer give up after a bounded wait and are dropped; once profiling
    starts or resumes, the very next records are kept again."""
    r = scenario("""
        print(repr(P.configure(small_config())))
        t0 = time.monotonic()
        for n in range(60000):   # ~4.3 MB of begin/end records
            _qvprof.annotation_end(_qvprof.annotation_begin("x"))
        print("filled", time.monotonic() - t0 < 20)
        print(repr(P.start_profiling()))
        for n in range(100):
            _qvprof.annotation_end(_qvprof.annotation_begin("after start"))
        print(repr(P.suspend_profiling()))
        for n in range(60000):   # buffers fill again while suspended
            _qvprof.annotation_end(_qvprof.annotation_begin("suspended"))
        print(repr(P.resume_profiling()))
        i = _qvprof.annotation_begin("last")
        _qvprof.annotation_end(i)
        print(repr(P.stop_profiling()))
        """, tmp_path, env={"QVP_BUCKET_COUNT": "2"}, timeout=60)
    out = r.stdout.splitlines()
    assert out[:5] == ["OK", "filled True", "OK", "OK", "OK"]
    # The stop completes the trace and reports the records dropped while
    # suspended as a failure.
    assert out[5].endswith(" records were dropped since profiling started because no free"
                           " record buffer could be had")
    assert int(out[5].split()[0]) > 0
    files = trace_files(str(tmp_path))
    assert len(files) == 1
    check_ok(run_dump(files))
    anns = td.annotations(td.read_trace(files[0]))
    texts = [a.text for a in anns if a.kind == td.BEGIN]
    assert texts.count(b"after start") == 100
    assert texts[-1] == b"last"
    # Some of the records made without a writer were dropped.
    assert texts.count(b"x") < 60000


def test_refused_default_configuration(tmp_path):
    """When the environment makes the default configuration invalid, the
    calls that configure on demand report it instead of crashing, and the
    reason reaches the script and the log."""
    r = scenario("""
        print(_qvprof.annotation_begin("a"), _qvprof.annotation_begin("b"))
        print(_qvprof.annotation_end(0))
        print(repr(P.start_profiling()))
        """, tmp_path, env={"QVP_BUCKET_COUNT": "0"})
    reason = 'Invalid QVP_BUCKET_COUNT "0"'
    lines = r.stdout.splitlines()
    assert lines[:2] == ["0 1", "None"]
    assert lines[2].startswith(reason), lines[2]
    # The annotation functions say it once; start_profiling tries again and
    # reports its own attempt.
    assert len(r.log_lines("ERROR", ERR_UNCONFIGURED)) == 1
    assert len(r.log_lines("ERROR", reason)) == 2


def test_refused_default_configuration_is_logged_once(tmp_path):
    """A training loop of 100,000 annotation pairs under an environment that
    makes the default configuration invalid logs the failure once, not four
    lines per call, and every begin still gets its own id."""
    r = scenario("""
        ids = set()
        for n in range(100000):
            i = _qvprof.annotation_begin("step")
            ids.add(i)
            _qvprof.annotation_end(i)
        print(len(ids), min(ids), max(ids))
        """, tmp_path, env={"QVP_BUCKET_SIZE_MB": "4096"}, timeout=120)
    assert r.stdout.splitlines() == ["100000 0 99999"]
    reason = 'Invalid QVP_BUCKET_SIZE_MB "4096"'
    assert len(r.log_lines("WARNING", WARN_DEFAULT)) == 1
    assert len(r.log_lines("ERROR", reason)) == 1
    assert len(r.log_lines("ERROR", ERR_UNCONFIGURED)) == 1
    assert len(r.stderr.splitlines()) == 3, r.stderr[:2000]
    assert trace_files(str(tmp_path)) == []
