#!/usr/bin/env bash
# EXTRACT_ZIP against `unzip -q` on the same generated archive (3,000 files), side by side in
# one run, and the ratio of their mean times (goal: at most 1.3).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
cmake --build "$build" -j2 --target bench_extract_zip >/dev/null
out=$(mktemp); trap 'rm -f "$out"' EXIT
"$build/bench/bench_extract_zip" --benchmark_out="$out" --benchmark_out_format=json "$@"
python3 - "$out" <<'PY'
import json, sys
runs = json.load(open(sys.argv[1]))["benchmarks"]
mean = {r["run_name"].split("/")[0]: r["real_time"] for r in runs if r.get("aggregate_name") == "mean"}
action, unzip = mean["BM_ExtractZipAction"], mean["BM_UnzipQ"]
print(f"EXTRACT_ZIP {action:.1f} ms, unzip -q {unzip:.1f} ms, ratio {action / unzip:.2f}x (goal <= 1.3x)")
PY
