"""Helpers for the Python tests: where the build is, running a script in a
fresh interpreter (one profiler per process), and running qvprof-dump."""

import glob
import os
import signal
import subprocess
import sys
import textwrap
from dataclasses import dataclass

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD_DIR = os.environ.get("QVPROF_BUILD_DIR") or os.path.join(REPO, "build")
MODULE_DIR = os.path.join(BUILD_DIR, "python")
DUMP = os.path.join(BUILD_DIR, "qvprof-dump")

# The perf-events probe of the example training job: why CPU sampling cannot
# work here, or None.
sys.path.insert(0, os.path.join(REPO, "examples"))
from perf_probe import perf_events_missing  # noqa: E402,F401

WARN_DEFAULT = "Profiler is not configured. Use default settings"
ERR_UNCONFIGURED = "Profiler is not configured. Configure profiler first!"

# Small buffers for every scenario: the default pool is 2 GB.
SMALL_BUFFERS = {"QVP_BUCKET_COUNT": "4", "QVP_BUCKET_SIZE_MB": "1"}


@dataclass
class Result:
    rc: int
    stdout: str
    stderr: str

    def log_lines(self, level, text):
        """Log lines of the given level ("WARNING", "ERROR", ...) holding text."""
        return [l for l in self.stderr.splitlines()
                if l.startswith("LOG(%s)" % level) and text in l]


def _env(extra):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        p for p in (MODULE_DIR, os.environ.get("PYTHONPATH", "")) if p)
    for k in ("QVP_OUTPUT_FILE_NAME", "QV_CURRENT_HOST", "QVP_ENABLE_FORK_FOLLOW",
              "QVP_BUCKET_COUNT", "QVP_BUCKET_SIZE_MB", "QVP_BUCKET_COMPRESSION"):
        env.pop(k, None)
    env["PYTHONUNBUFFERED"] = "1"  # no output duplicated by fork
    env.update(extra or {})
    return env


def run(argv, env=None, timeout=60, cwd=None):
    """Runs argv in its own session; on timeout kills the whole group (forked
    children included) and fails with what the program had written."""
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=_env(env), cwd=cwd, text=True,
                            errors="replace", start_new_session=True)
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        out, err = proc.communicate()
        raise AssertionError("%s did not end within %ss\nstdout:\n%s\nstderr:\n%s"
                             % (argv[:3], timeout, out, err[-4000:]))
    return Result(proc.returncode, out, err)


def run_python(code, env=None, timeout=60, cwd=None, args=()):
    """Runs a script snippet in a fresh interpreter (the one running the tests)."""
    return run([sys.executable, "-c", textwrap.dedent(code), *args],
               env=env, timeout=timeout, cwd=cwd)


def run_dump(paths, timeout=30):
    return run([DUMP, *paths], timeout=timeout)


def trace_files(directory):
    return sorted(glob.glob(os.path.join(directory, "*.qvpraw")))


def check_ok(result):
    assert result.rc == 0, "rc=%d\nstdout:\n%s\nstderr:\n%s" % (
        result.rc, result.stdout, result.stderr[-4000:])
    return result


# Start of every scenario script: the profiler P and a small configuration.
PRELUDE = """
import os, sys, time
import _qvprof
P = _qvprof.QVProfiler.instance()
OUT = os.environ.get("OUT", ".")
def small_config(**extra):
    c = _qvprof.Config()
    c.profiler = dict({"BucketCount": "4", "BucketSizeMB": "1", "EnableCuda": "0",
                       "EnablePerf": "0", "RecordFile": OUT + "/t_%p"}, **extra)
    return c
"""


def scenario(code, tmp_path, env=None, timeout=60):
    """Runs PRELUDE + code in a fresh interpreter in tmp_path (also OUT, where
    small_config() puts the trace files) and checks that it succeeded."""
    full = dict(SMALL_BUFFERS, OUT=str(tmp_path), **(env or {}))
    return check_ok(run_python(PRELUDE + textwrap.dedent(code), env=full, timeout=timeout,
                               cwd=str(tmp_path)))

