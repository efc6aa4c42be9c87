#!/usr/bin/env bash
# Sets up, builds, and profiles the PyTorch training job examples/train.py
# (annotations, and CPU sampling with the software cpu-clock event): prints
# where its trace files are and a summary of each.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)

bash scripts/setup.sh

echo "=== building (build/)"
cmake -S "$ROOT" -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target _qvprof qvprof-dump >/dev/null

mkdir -p demo-traces
OUT=$(mktemp -d "$ROOT/demo-traces/$(date +%Y%m%d-%H%M%S)-XXXX")
echo "=== training examples/train.py under the profiler (annotations and CPU sampling; GPU capture off)"
# INFO log lines stay quiet here; warnings and errors still show.
QVPROF_MIN_LOG_LEVEL=1 PYTHONPATH="$ROOT/build/python" /usr/bin/python3 examples/train.py --out "$OUT"

shopt -s nullglob
files=("$OUT"/*.qvpraw)
if [ ${#files[@]} -eq 0 ]; then
  echo "no trace files were written" >&2
  exit 1
fi
echo
echo "=== ${#files[@]} trace files in $OUT"
for f in "${files[@]}"; do
  echo "--- $(basename "$f")"
  build/qvprof-dump "$f" | awk '
    /^[[:space:]]*pid=/ { gsub(/[^0-9]/, ""); pid = $0 }
    /^records: / { records = $2 }
    # Annotations carry the wall clock, CPU records the perf clock.
    /^span_ns: / { spans = spans sprintf(", annotations over %.3f s", $2 / 1e9) }
    /^cpu_span_ns: / { spans = spans sprintf(", CPU records over %.3f s", $2 / 1e9) }
    /^[A-Z]+\/[A-Z_]+: / { kinds = kinds sprintf("      %-26s %s\n", $1, $2) }
    /^cpu_lost_samples: / { kinds = kinds sprintf("      %-26s %s\n", "CPU samples lost:", $2) }
    /^structure: / { structure = substr($0, 12) }
    END {
      printf "    process %s: %s records%s (structure %s)\n%s",
             pid, records, spans, structure, kinds
    }'
done
echo
echo "Full header and counts: build/qvprof-dump FILE"
