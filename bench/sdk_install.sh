#!/usr/bin/env bash
# Bundle delivery from a loopback CDN in one run: first install through the SDK manager against
# `curl -o` + `unzip -q` of the same 30 MB, 3,000-file archive (goal: at most 1.3x), and the
# median time of the check of an unchanged, present bundle (goal: under 10 ms).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
cmake --build "$build" -j2 --target bench_sdk_install >/dev/null
out=$(mktemp); trap 'rm -f "$out"' EXIT
"$build/bench/bench_sdk_install" --benchmark_out="$out" --benchmark_out_format=json "$@"
python3 - "$out" <<'PY'
import json, sys
runs = json.load(open(sys.argv[1]))["benchmarks"]
mean = {r["run_name"].split("/")[0]: r["real_time"] for r in runs if r.get("aggregate_name") == "mean"}
install, curl = mean["BM_FirstInstall"], mean["BM_CurlThenUnzip"]
check = next(r for r in runs if r["run_name"].startswith("BM_UnchangedCheck"))
print(f"first install {install:.1f} ms, curl -o + unzip -q {curl:.1f} ms, ratio {install / curl:.2f}x (goal <= 1.3x)")
print(f"unchanged bundle check: median {check['median_ms']:.2f} ms, p90 {check['p90_ms']:.2f} ms (goal < 10 ms)")
PY
