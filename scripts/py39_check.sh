#!/usr/bin/env bash
# When a CPython 3.9 interpreter with its headers is installed, builds the
# module for it (build-py39/), sets an annotation under 3.9, and checks that
# the 3.9 build refuses to load into the default interpreter with the version
# message. Without such an interpreter it says so and succeeds.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)

find_py39() {
  local c
  for c in /root/.pyenv/versions/3.9*/bin/python3.9 "$(command -v python3.9 || true)"; do
    [ -n "$c" ] && [ -x "$c" ] || continue
    local inc
    inc=$("$c" -c "import sysconfig; print(sysconfig.get_paths()['include'])" 2>/dev/null) || continue
    if [ -f "$inc/Python.h" ]; then echo "$c"; return 0; fi
  done
  return 1
}

if ! PY39=$(find_py39); then
  echo "No CPython 3.9 interpreter with headers installed: skipping the 3.9 module check."
  exit 0
fi
echo "Building the module for $PY39 ($("$PY39" -c 'import sys; print(sys.version.split()[0])'))"

cmake -S "$ROOT" -B build-py39 -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQVPROF_PYTHON="$PY39" -DQVPROF_BUILD_BENCH=OFF -Dpybind11_DIR=/usr/lib/cmake/pybind11 >/dev/null
cmake --build build-py39 -j "$(nproc)" --target _qvprof

MOD=$(ls build-py39/python/_qvprof*.so)
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT

# Import and annotate under 3.9.
PYTHONPATH="$ROOT/build-py39/python" QVP_BUCKET_COUNT=2 QVP_BUCKET_SIZE_MB=1 \
  "$PY39" - "$TMP" <<'EOF'
import os, sys
import _qvprof
out = sys.argv[1]
c = _qvprof.Config()
c.profiler = {"EnableCuda": "0", "EnablePerf": "0", "RecordFile": os.path.join(out, "py39_%p")}
p = _qvprof.QVProfiler.instance()
assert repr(p.configure(c)) == "OK"
assert repr(p.start_profiling()) == "OK"
i = _qvprof.annotation_begin("under 3.9")
_qvprof.annotation_end(i)
assert repr(p.stop_profiling()) == "OK"
files = [f for f in os.listdir(out) if f.endswith(".qvpraw")]
assert len(files) == 1, files
print("3.9: annotated, trace", files[0])
EOF
if [ -x build/qvprof-dump ] && ! build/qvprof-dump "$TMP"/*.qvpraw >/dev/null; then
  echo "qvprof-dump rejects the 3.9 trace"
  exit 1
fi

# The 3.9 build refuses to load into the default interpreter. Its file name
# carries the 3.9 tag, so load it by path.
/usr/bin/python3 - "$MOD" <<'EOF'
import importlib.machinery, importlib.util, sys
path = sys.argv[1]
loader = importlib.machinery.ExtensionFileLoader("_qvprof", path)
spec = importlib.util.spec_from_file_location("_qvprof", path, loader=loader)
try:
    importlib.util.module_from_spec(spec)
except ImportError as e:
    want = ("Python version mismatch: module was compiled for Python 3.9, "
            "but the interpreter version is incompatible: %s." % sys.version)
    if str(e) != want:
        sys.exit("unexpected ImportError: %s" % e)
    print("default interpreter refuses the 3.9 build:", e)
else:
    sys.exit("the 3.9 build loaded into Python %s" % sys.version.split()[0])
EOF
