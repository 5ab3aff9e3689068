#!/usr/bin/env bash
# Side by side in one run: the log store's append cost, a flush that rewrites a full-size log
# file, and the same rewrite done by the openssl command line (decrypt, append a line, encrypt,
# write and sync), on the same data.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
cmake --build "$build" -j2 --target bench_log_store >/dev/null
"$build/bench/bench_log_store" --benchmark_min_time=0.5

work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
hex=$(printf '%s' bench-passphrase | sha256sum | cut -c1-64)
key=$(printf '%s' "${hex:0:32}" | xxd -p -c 256)
iv=$(printf '%s' "${hex:32:16}" | xxd -p -c 256)
python3 - "$work/plain" <<'PY'
import sys
open(sys.argv[1], 'w').write(('x' * 99 + '\n') * 3900)
PY
openssl enc -aes-256-cbc -K "$key" -iv "$iv" -a -A -in "$work/plain" -out "$work/a1.bin"
echo "openssl file bytes: $(stat -c %s "$work/a1.bin")"
runs=40
start=$(date +%s%N)
for _ in $(seq $runs); do
  { openssl enc -d -aes-256-cbc -K "$key" -iv "$iv" -a -A -in "$work/a1.bin"; echo "one more line"; } \
    | head -c 392000 | openssl enc -aes-256-cbc -K "$key" -iv "$iv" -a -A -out "$work/a1.tmp"
  sync "$work/a1.tmp"
  mv "$work/a1.tmp" "$work/a1.bin"
done
end=$(date +%s%N)
echo "openssl rewrite (decrypt + append + encrypt + write + sync): $(( (end - start) / runs / 1000 )) us per flush"
