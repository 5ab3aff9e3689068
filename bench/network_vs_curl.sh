#!/usr/bin/env bash
# Side by side in one run, against the same loopback server process:
#   - a 1 GiB body downloaded by curl -o and by DOWNLOAD_TO_PATH (throughput, and the shell's
#     peak resident memory growth during the download);
#   - DART_HTTP_REQUEST of a small JSON document through the dispatcher (requests/s).
# SIZE (bytes) and REQUESTS override the defaults.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
size=${SIZE:-1073741824}
requests=${REQUESTS:-3000}
cmake --build "$build" -j2 --target loopback_http_server bench_network_actions >/dev/null

work=$(mktemp -d -p "${BENCH_DIR:-$PWD/$build}"); server_pid=""
cleanup() { [[ -n "$server_pid" ]] && kill "$server_pid" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT
coproc SERVER { exec "$build/bench/loopback_http_server"; }
server_pid=$SERVER_PID
read -r port <&"${SERVER[0]}"
base="http://127.0.0.1:$port"
echo "server $base (pid $server_pid), body $size bytes, target folder $work"

for run in 1 2; do
  rm -f "$work/curl.bin"
  out=$(/usr/bin/time -f '%M' -o "$work/curl.rss" curl -s -o "$work/curl.bin" -w '%{speed_download} %{size_download}' "$base/big?size=$size")
  echo "curl -o, run $run: $(awk -v s="${out% *}" 'BEGIN{printf "%.1f MB/s", s/1e6}'), $((${out#* })) bytes, curl max RSS $(( $(cat "$work/curl.rss") / 1024 )) MB"
  rm -f "$work/curl.bin"
  echo "DOWNLOAD_TO_PATH + DART_HTTP_REQUEST, run $run:"
  "$build/bench/bench_network_actions" "$base/big?size=$size" "$base/small.json" "$work/shell.bin" "$requests" | sed 's/^/  /'
done
