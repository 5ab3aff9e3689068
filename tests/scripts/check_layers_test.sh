#!/usr/bin/env bash
# scripts/check-layers on a copy of src/: clean as it is, and failing, with the include named,
# once an upward include and a sideways one are planted.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -r "$root/src" "$work/src"

"$root/scripts/check-layers" "$work/src" > "$work/clean.out" || { cat "$work/clean.out"; echo "FAIL: src/ as it is"; exit 1; }

sed -i '1a #include "bridge/dispatcher.h"' "$work/src/services/crypto_service.cpp"
sed -i '1a #include "payment/payment_redirect.h"' "$work/src/platform/package_info.cpp"
if "$root/scripts/check-layers" "$work/src" > "$work/planted.out"; then
  cat "$work/planted.out"; echo "FAIL: planted includes passed"; exit 1
fi
grep -q 'src/services/crypto_service.cpp:2: includes "bridge/dispatcher.h": services -> bridge points up' "$work/planted.out"
grep -q 'src/platform/package_info.cpp:2: includes "payment/payment_redirect.h": platform -> payment points sideways' "$work/planted.out"
grep -q '^include cycle: ' "$work/planted.out"
echo "ok"
