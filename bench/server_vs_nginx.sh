#!/usr/bin/env bash
# The loopback file server against nginx (one worker, TLS on loopback, the same files), with wrk.
#   bench/server_vs_nginx.sh [build dir]      (default: build; needs target server_bench_host)
# Environment: DURATION (seconds per wrk run, default 10), KEEP=1 keeps the temporary folder.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
host_bin=$build/bench/server_bench_host
duration=${DURATION:-10}
[[ -x $host_bin ]] || { echo "build the target server_bench_host first ($host_bin)" >&2; exit 1; }
for tool in wrk nginx openssl python3 curl; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/install-deps)" >&2; exit 1; }
done

work=$(mktemp -d /tmp/server_bench.XXXXXX)
chmod 755 "$work"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [[ ${KEEP:-0} == 1 ]] || rm -rf "$work"
}
trap cleanup EXIT

# ---- files ----
root=$work/root
mkdir -p "$root/static-sdk-assets/b1" "$root/downloaded-files/b" "$work/tls"
python3 - "$root/static-sdk-assets/b1" "$work/small_paths.txt" <<'PY'
import os, random, sys
folder, listing = sys.argv[1], sys.argv[2]
rng = random.Random(42)
paths = []
for i in range(256):
    size = rng.randint(2 * 1024, 64 * 1024)
    name = f"chunk{i:03d}.js"
    with open(os.path.join(folder, name), "wb") as f:
        f.write(os.urandom(size))
    paths.append(f"/sdk/b1/{name}")
open(listing, "w").write("\n".join(paths) + "\n")
PY
head -c $((256 * 1024 * 1024)) /dev/urandom > "$root/downloaded-files/b/big256.bin"
head -c $((64 * 1024 * 1024)) /dev/urandom > "$root/downloaded-files/b/plain64.bin"
key=$(openssl rand -hex 32)
iv=$(openssl rand -hex 16)
openssl enc -aes-256-ctr -K "$key" -iv "$iv" -in "$root/downloaded-files/b/plain64.bin" -out "$root/downloaded-files/b/enc64.bin"
chmod -R a+rX "$root"

# ---- servers ----
"$host_bin" "$root" "$work/tls" "$key" "$iv" > "$work/host.out" 2> "$work/host.err" &
host_pid=$!
pids+=("$host_pid")
for _ in $(seq 100); do grep -q '^SID ' "$work/host.out" 2>/dev/null && break; sleep 0.1; done
fs_port=$(awk '/^PORT /{print $2}' "$work/host.out")
sid=$(awk '/^SID /{print $2}' "$work/host.out")
[[ -n $fs_port && -n $sid ]] || { echo "server_bench_host did not start" >&2; cat "$work/host.err" >&2; exit 1; }

nginx_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$work/nginx"
cat > "$work/nginx/nginx.conf" <<CONF
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  default_type application/octet-stream;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  keepalive_requests 1000000;
  keepalive_timeout 60s;
  server {
    listen 127.0.0.1:$nginx_port ssl;
    ssl_certificate $work/tls/local_server_cert.pem;
    ssl_certificate_key $work/tls/local_server_key.pem;
    ssl_protocols TLSv1.2 TLSv1.3;
    location /sdk/ { alias $root/static-sdk-assets/; add_header access-control-allow-origin *; }
    location /downloaded-files/ { alias $root/downloaded-files/; add_header access-control-allow-origin *; }
  }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' 2> "$work/nginx/stderr" &
pids+=("$!")
for _ in $(seq 50); do curl -sk -o /dev/null "https://127.0.0.1:$nginx_port/sdk/b1/chunk000.js" && break; sleep 0.1; done
nginx_master=$(cat "$work/nginx/nginx.pid")
nginx_worker=$(pgrep -P "$nginx_master" | head -1)

# ---- measurements ----
wrk_run() {  # port path [extra wrk args...] -> raw wrk output
  local port=$1 path=$2; shift 2
  wrk -t2 -c32 -d"${duration}s" "$@" "https://127.0.0.1:$port$path" 2>&1
}
rps() { awk '/^Requests\/sec/{print $2}'; }
mbps() {  # Transfer/sec in MB/s
  awk '/^Transfer\/sec/{v=$2; u=substr(v,length(v)-1); n=substr(v,1,length(v)-2);
       if (u=="GB") n*=1024; else if (u=="KB") n/=1024; printf "%.0f\n", n}'
}
p50() { awk '/^ +50%/{print $2}'; }
rss_kb() { awk '/^VmRSS/{print $2}' "/proc/$1/status"; }
peak_rss_during() {  # pid seconds -> max VmRSS in kB while sampling
  local pid=$1 seconds=$2 peak=0 now
  for _ in $(seq $((seconds * 10))); do
    now=$(rss_kb "$pid"); (( now > peak )) && peak=$now; sleep 0.1
  done
  echo "$peak"
}
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
# One curl download; prints "MB/s cpu-ms-per-GB" (the server's CPU time, which load on the
# machine does not distort the way it distorts wall-clock rates).
curl_cost() {  # server-pid url
  local pid=$1 url=$2 t0 t1 speed size
  t0=$(cpu_ticks "$pid")
  read -r speed size < <(curl -sk -o /dev/null -w '%{speed_download} %{size_download}\n' "$url")
  t1=$(cpu_ticks "$pid")
  python3 -c "import sys; s,b,t=map(float,sys.argv[1:]); print(f'{s/1048576:.0f} {t*10/(b/2**30):.0f}')" "$speed" "$size" "$((t1 - t0))"
}
ratio() { python3 -c "import sys; a,b=float(sys.argv[1]),float(sys.argv[2]); print(f'{a/b:.2f}' if b else '-')" "$1" "$2"; }

declare -A result
for server in fs nginx; do
  port=$fs_port; [[ $server == nginx ]] && port=$nginx_port
  echo "== $server (port $port)" >&2
  result[$server,small]=$(PATHS_FILE=$work/small_paths.txt wrk_run "$port" / -s "$here/server_wrk_paths.lua" | rps)
  result[$server,big]=$(wrk_run "$port" /downloaded-files/b/big256.bin | mbps)
  pid=$host_pid; [[ $server == nginx ]] && pid=$nginx_worker
  read -r result[$server,single] result[$server,single_cpu] < <(curl_cost "$pid" "https://127.0.0.1:$port/downloaded-files/b/big256.bin")
  read -r result[$server,plain_single] result[$server,plain_cpu] < <(curl_cost "$pid" "https://127.0.0.1:$port/downloaded-files/b/plain64.bin")
  out=$(RANGE_PATH=/downloaded-files/b/big256.bin RANGE_SIZE=$((256 * 1024 * 1024)) \
        wrk_run "$port" / -s "$here/server_wrk_ranges.lua" --latency)
  result[$server,ranges]=$(rps <<<"$out")
  result[$server,rangep50]=$(p50 <<<"$out")
  result[$server,ttfb]=$(python3 "$here/server_range_ttfb.py" "$port" /downloaded-files/b/big256.bin $((256 * 1024 * 1024)) | awk '{print $1}')
  result[$server,plain64]=$(wrk_run "$port" /downloaded-files/b/plain64.bin | mbps)
done
result[fs,decrypt64]=$(wrk_run "$fs_port" "/decrypt-audio?sid=$sid&p=b/enc64.bin" | mbps)
read -r result[fs,decrypt_single] result[fs,decrypt_cpu] < <(curl_cost "$host_pid" "https://127.0.0.1:$fs_port/decrypt-audio?sid=$sid&p=b/enc64.bin")

# Resident memory with 50 clients streaming the 256 MB file.
result[fs,rss_idle]=$(rss_kb "$host_pid")
wrk -t2 -c50 -d"${duration}s" "https://127.0.0.1:$fs_port/downloaded-files/b/big256.bin" > /dev/null 2>&1 &
result[fs,rss_peak]=$(peak_rss_during "$host_pid" "$duration")
wait $!
result[nginx,rss_idle]=$(rss_kb "$nginx_worker")
wrk -t2 -c50 -d"${duration}s" "https://127.0.0.1:$nginx_port/downloaded-files/b/big256.bin" > /dev/null 2>&1 &
result[nginx,rss_peak]=$(peak_rss_during "$nginx_worker" "$duration")
wait $!

cat <<TABLE

| measurement (wrk -t2 -c32, ${duration}s, TLS on loopback) | FileServer | nginx (1 worker) | FileServer / nginx |
|---|---|---|---|
| small files 2-64 KB, keep-alive: requests/s | ${result[fs,small]} | ${result[nginx,small]} | $(ratio "${result[fs,small]}" "${result[nginx,small]}") |
| 256 MB file, full GET, 32 connections: MB/s | ${result[fs,big]} | ${result[nginx,big]} | $(ratio "${result[fs,big]}" "${result[nginx,big]}") |
| 256 MB file, full GET, one curl: MB/s | ${result[fs,single]} | ${result[nginx,single]} | $(ratio "${result[fs,single]}" "${result[nginx,single]}") |
| 256 MB file, full GET, one curl: server CPU ms per GB | ${result[fs,single_cpu]} | ${result[nginx,single_cpu]} | $(ratio "${result[fs,single_cpu]}" "${result[nginx,single_cpu]}") |
| random 1 MiB ranges: requests/s | ${result[fs,ranges]} | ${result[nginx,ranges]} | $(ratio "${result[fs,ranges]}" "${result[nginx,ranges]}") |
| random 1 MiB ranges: p50 response time (wrk, 32 conns) | ${result[fs,rangep50]} | ${result[nginx,rangep50]} | |
| random 1 MiB ranges: p50 time to first byte (1 conn, ms) | ${result[fs,ttfb]} | ${result[nginx,ttfb]} | |
| 64 MB file served plain: MB/s | ${result[fs,plain64]} | ${result[nginx,plain64]} | $(ratio "${result[fs,plain64]}" "${result[nginx,plain64]}") |
| 64 MB AES-CTR file via /decrypt-audio: MB/s | ${result[fs,decrypt64]} | - | $(ratio "${result[fs,decrypt64]}" "${result[fs,plain64]}") of plain |
| 64 MB file, one curl, plain: MB/s, server CPU ms per GB | ${result[fs,plain_single]}, ${result[fs,plain_cpu]} | ${result[nginx,plain_single]}, ${result[nginx,plain_cpu]} | |
| 64 MB file, one curl, /decrypt-audio: MB/s, server CPU ms per GB | ${result[fs,decrypt_single]}, ${result[fs,decrypt_cpu]} | - | $(ratio "${result[fs,decrypt_single]}" "${result[fs,plain_single]}") of plain (MB/s) |
| RSS idle / peak with 50 clients streaming 256 MB (kB) | ${result[fs,rss_idle]} / ${result[fs,rss_peak]} | ${result[nginx,rss_idle]} / ${result[nginx,rss_peak]} (worker) | |
TABLE
