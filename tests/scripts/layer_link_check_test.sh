#!/usr/bin/env bash
# The layer link checks fail on an upward call: a library of common with one object that calls
# CryptoService (services) must not link, and the linker must name the call. Nothing calls the
# planted function, so this fails only while the checks link every object of a layer.
#   layer_link_check_test.sh <build folder>
set -uo pipefail
build=$1
out=$(mktemp)
trap 'rm -f "$out"' EXIT
if cmake --build "$build" --target appshell_planted_upward_call_link_check >"$out" 2>&1; then
  cat "$out"; echo "FAIL: common linked with a call up into services"; exit 1
fi
if ! grep -Eq "(undefined reference to|undefined symbol:) .?appshell::CryptoService::encryptString" "$out"; then
  cat "$out"; echo "FAIL: the build failed, but not on the planted call"; exit 1
fi
grep -E "undefined reference|undefined symbol" "$out"
echo "ok"
