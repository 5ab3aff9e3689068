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
source "$here/server_bench_lib.sh"
make_small_files
mkdir -p "$root/downloaded-files/b" "$work/tls"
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
# One curl download on one connection -> "MB/s cpu-ms-per-GB"
curl_cost() {
  local pid=$1 url=$2 t0 t1 speed size
  t0=$(cpu_ticks "$pid")
  read -r speed size < <(curl -sk -o /dev/null -w '%{speed_download} %{size_download}\n' "$url")
  t1=$(cpu_ticks "$pid")
  python3 -c "import sys; s,b,t=map(float,sys.argv[1:]); print(f'{s/2**20:.0f} {t*10/(b/2**30):.0f}')" "$speed" "$size" "$((t1 - t0))"
}
peak_rss_during() {  # pid seconds -> max VmRSS in kB while sampling
  local pid=$1 seconds=$2 peak=0 now
  for _ in $(seq $((seconds * 10))); do
    now=$(rss_kb "$pid"); (( now > peak )) && peak=$now; sleep 0.1
  done
  echo "$peak"
}
ratio() { python3 -c "import sys; a,b=float(sys.argv[1]),float(sys.argv[2]); print(f'{a/b:.2f}' if b else '-')" "$1" "$2"; }

declare -A r
big=/downloaded-files/b/big256.bin
for server in fs nginx; do
  port=$fs_port pid=$host_pid
  [[ $server == nginx ]] && port=$nginx_port pid=$nginx_worker
  echo "== $server (port $port)" >&2
  read -r r[$server,small_rps] _ r[$server,small_p50] r[$server,small_us] _ \
    < <(PATHS_FILE=$work/small_paths.txt measure "$pid" "$port" / -s "$here/server_wrk_paths.lua")
  read -r _ r[$server,big_mbps] _ _ r[$server,big_ms] < <(measure "$pid" "$port" "$big")
  read -r r[$server,one_mbps] r[$server,one_ms] < <(curl_cost "$pid" "https://127.0.0.1:$port$big")
  read -r r[$server,range_rps] _ r[$server,range_p50] r[$server,range_us] _ \
    < <(RANGE_PATH=$big RANGE_SIZE=$((256 * 1024 * 1024)) measure "$pid" "$port" / -s "$here/server_wrk_ranges.lua")
  r[$server,ttfb]=$(python3 "$here/server_range_ttfb.py" "$port" "$big" $((256 * 1024 * 1024)) | awk '{print $1}')
  read -r _ r[$server,plain_mbps] _ _ r[$server,plain_ms] < <(measure "$pid" "$port" /downloaded-files/b/plain64.bin)
done
read -r _ r[fs,decrypt_mbps] _ _ r[fs,decrypt_ms] < <(measure "$host_pid" "$fs_port" "/decrypt-audio?sid=$sid&p=b/enc64.bin")

# Resident memory with 50 clients streaming the 256 MB file.
r[fs,rss_idle]=$(rss_kb "$host_pid")
wrk -t2 -c50 -d"${duration}s" "https://127.0.0.1:$fs_port$big" > /dev/null 2>&1 &
r[fs,rss_peak]=$(peak_rss_during "$host_pid" "$duration")
wait $!
r[nginx,rss_idle]=$(rss_kb "$nginx_worker")
wrk -t2 -c50 -d"${duration}s" "https://127.0.0.1:$nginx_port$big" > /dev/null 2>&1 &
r[nginx,rss_peak]=$(peak_rss_during "$nginx_worker" "$duration")
wait $!

cat <<TABLE

wrk -t2 -c32, ${duration} s per run, TLS on loopback, load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)
"cost" is the server's CPU time (user + system) per request or per GB; cost ratio = nginx / FileServer.

| measurement | FileServer | nginx (1 worker) | ratio (rate) | ratio (cost) |
|---|---|---|---|---|
| small files 2-64 KB, keep-alive: req/s; cost us/req | ${r[fs,small_rps]}; ${r[fs,small_us]} | ${r[nginx,small_rps]}; ${r[nginx,small_us]} | $(ratio "${r[fs,small_rps]}" "${r[nginx,small_rps]}") | $(ratio "${r[nginx,small_us]}" "${r[fs,small_us]}") |
| 256 MB file, full GET, 32 conns: MB/s; cost ms/GB | ${r[fs,big_mbps]}; ${r[fs,big_ms]} | ${r[nginx,big_mbps]}; ${r[nginx,big_ms]} | $(ratio "${r[fs,big_mbps]}" "${r[nginx,big_mbps]}") | $(ratio "${r[nginx,big_ms]}" "${r[fs,big_ms]}") |
| 256 MB file, full GET, one curl: MB/s; cost ms/GB | ${r[fs,one_mbps]}; ${r[fs,one_ms]} | ${r[nginx,one_mbps]}; ${r[nginx,one_ms]} | $(ratio "${r[fs,one_mbps]}" "${r[nginx,one_mbps]}") | $(ratio "${r[nginx,one_ms]}" "${r[fs,one_ms]}") |
| random 1 MiB ranges: req/s; cost us/req | ${r[fs,range_rps]}; ${r[fs,range_us]} | ${r[nginx,range_rps]}; ${r[nginx,range_us]} | $(ratio "${r[fs,range_rps]}" "${r[nginx,range_rps]}") | $(ratio "${r[nginx,range_us]}" "${r[fs,range_us]}") |
| random 1 MiB ranges: p50 latency (wrk, 32 conns) | ${r[fs,range_p50]} | ${r[nginx,range_p50]} | | |
| random 1 MiB ranges: p50 time to first byte, 1 conn (ms) | ${r[fs,ttfb]} | ${r[nginx,ttfb]} | | |
| 64 MB file plain: MB/s; cost ms/GB | ${r[fs,plain_mbps]}; ${r[fs,plain_ms]} | ${r[nginx,plain_mbps]}; ${r[nginx,plain_ms]} | $(ratio "${r[fs,plain_mbps]}" "${r[nginx,plain_mbps]}") | $(ratio "${r[nginx,plain_ms]}" "${r[fs,plain_ms]}") |
| 64 MB AES-CTR file via /decrypt-audio: MB/s; cost ms/GB | ${r[fs,decrypt_mbps]}; ${r[fs,decrypt_ms]} | - | $(ratio "${r[fs,decrypt_mbps]}" "${r[fs,plain_mbps]}") of plain | $(ratio "${r[fs,plain_ms]}" "${r[fs,decrypt_ms]}") of plain |
| RSS idle / peak, 50 clients streaming 256 MB (kB) | ${r[fs,rss_idle]} / ${r[fs,rss_peak]} | ${r[nginx,rss_idle]} / ${r[nginx,rss_peak]} (worker) | | |
TABLE
