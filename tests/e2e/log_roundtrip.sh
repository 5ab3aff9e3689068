#!/usr/bin/env bash
# Runs the real shell, ends it with SIGTERM (an orderly end: the log buffer is flushed), then
# reads the log file back with the openssl command line, using the key and IV derived from the
# configured passphrase, and with appshell-logs. Usage: log_roundtrip.sh <build dir> <passphrase>
set -euo pipefail
build=$1
passphrase=$2
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
export XDG_DATA_HOME=$work/data TMPDIR=$work/tmp QT_QPA_PLATFORM=offscreen
mkdir -p "$TMPDIR"

"$build/src/appshell" >"$work/stdout" 2>"$work/stderr" &
pid=$!
for _ in $(seq 100); do
  [ -d "$XDG_DATA_HOME" ] && find "$XDG_DATA_HOME" -name k9m2x7f4 -type d | grep -q . && break
  sleep 0.1
done
sleep 1
kill -TERM $pid
wait $pid || true

logfile=$(find "$XDG_DATA_HOME" -path '*k9m2x7f4/*/a1.bin' | head -1)
[ -n "$logfile" ] || { echo "no log file written"; cat "$work/stderr"; exit 1; }
day=$(basename "$(dirname "$logfile")")
[ "$day" = "$(date +%y%m%d)" ] || { echo "day folder $day is not today"; exit 1; }

hex=$(printf '%s' "$passphrase" | sha256sum | cut -c1-64)
key=$(printf '%s' "${hex:0:32}" | xxd -p -c 256)
iv=$(printf '%s' "${hex:32:16}" | xxd -p -c 256)
openssl enc -d -aes-256-cbc -K "$key" -iv "$iv" -a -A -in "$logfile" >"$work/plain"

fail=0
expect() {
  if ! grep -Eq "$1" "$work/plain"; then echo "missing line: $1"; fail=1; fi
}
ts='^[0-2][0-9]:[0-5][0-9]:[0-5][0-9]\.[0-9]{3} '
expect "${ts}Crypto \[INF\] Initializing\.\.\.$"
expect "${ts}Crypto \[OK \] CryptoService initialized$"
expect "${ts}--- AppShell: _boot\(\) ---$"
expect "${ts}Console \[PRN\] .* starting$"
expect "${ts}AppVariant \[INF\] (Production mode|DEV MODE — [0-9]+ servers)$"

"$build/src/appshell-logs" "$XDG_DATA_HOME" >"$work/via-tool"
cmp -s "$work/plain" "$work/via-tool" || { echo "appshell-logs output differs from openssl"; diff "$work/plain" "$work/via-tool" | head; fail=1; }
if [ $fail -ne 0 ]; then echo "--- decrypted log:"; cat "$work/plain"; fi
exit $fail
