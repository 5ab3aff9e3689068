#!/usr/bin/env bash
# The loopback file server against nginx (one worker, TLS on loopback, the same files), with wrk.
#   bench/server_vs_nginx.sh [build dir [before build dir]]
# (default: build; each needs the target server_bench_host). With a second build its server is
# measured in the same run, beside the first and nginx ("before" and "after" a change).
# Environment: DURATION (seconds per wrk run, default 10), ROUNDS (default 3: every cell is the
# median of that many interleaved runs), KEEP=1 keeps the temporary folder, RESULTS=<file> also
# writes every cell there as "<server> <key> <value>" lines (server: fs, before, nginx) for bench/report.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
host_bin=$build/bench/server_bench_host
before_bin=${2:+$2/bench/server_bench_host}
duration=${DURATION:-10}
rounds=${ROUNDS:-3}
for bin in "$host_bin" ${before_bin:+"$before_bin"}; do
  [[ -x $bin ]] || { echo "build the target server_bench_host first ($bin)" >&2; exit 1; }
done
for tool in wrk nginx openssl python3 curl; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/install-deps)" >&2; exit 1; }
done

source "$here/server_bench_lib.sh"
bench_work_folder server_bench readable

# ---- files ----
root=$work/root
make_small_files
mkdir -p "$root/downloaded-files/b" "$work/tls"
head -c $((256 * 1024 * 1024)) /dev/urandom > "$root/downloaded-files/b/big256.bin"
head -c $((64 * 1024 * 1024)) /dev/urandom > "$root/downloaded-files/b/plain64.bin"
key=$(openssl rand -hex 32)
iv=$(openssl rand -hex 16)
openssl enc -aes-256-ctr -K "$key" -iv "$iv" -in "$root/downloaded-files/b/plain64.bin" -out "$root/downloaded-files/b/enc64.bin"
chmod -R a+rX "$root"

# ---- servers ----
# start_host <name> <binary>: sets port[name], pid[name], base[name] (the secret path segment
# that newer builds print; empty for older ones) and sid[name].
declare -A port pid base sid
start_host() {
  local name=$1 bin=$2
  mkdir -p "$work/tls"
  "$bin" "$root" "$work/tls" "$key" "$iv" > "$work/$name.out" 2> "$work/$name.err" &
  pid[$name]=$!
  pids+=("${pid[$name]}")
  for _ in $(seq 100); do grep -q '^SID ' "$work/$name.out" 2>/dev/null && break; sleep 0.1; done
  port[$name]=$(awk '/^PORT /{print $2}' "$work/$name.out")
  base[$name]=$(awk '/^BASE /{print $2}' "$work/$name.out")
  sid[$name]=$(awk '/^SID /{print $2}' "$work/$name.out")
  [[ -n ${port[$name]} && -n ${sid[$name]} ]] || { echo "server_bench_host ($bin) did not start" >&2; cat "$work/$name.err" >&2; exit 1; }
}
servers=(fs)
start_host fs "$host_bin"
if [[ -n $before_bin ]]; then
  start_host before "$before_bin"
  servers+=(before)
fi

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
port[nginx]=$nginx_port pid[nginx]=$nginx_worker base[nginx]=
servers+=(nginx)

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

declare -A r all
big=/downloaded-files/b/big256.bin
keys=(small_rps small_us conn_rps conn_us big_mbps big_ms one_mbps one_ms range_rps range_us range_p50 ttfb
  plain_mbps plain_ms decrypt_mbps decrypt_ms)
measure_server() {
  local server=$1 p=${port[$1]} id=${pid[$1]} b=${base[$1]}
  echo "== $server (port $p), round $2" >&2
  read -r r[$server,small_rps] _ r[$server,small_p50] r[$server,small_us] _ \
    < <(PATH_PREFIX=$b PATHS_FILE=$work/small_paths.txt measure "$id" "$p" / -s "$here/server_wrk_paths.lua")
  # A new TLS connection for every request: what the per-connection checks cost.
  read -r r[$server,conn_rps] _ r[$server,conn_p50] r[$server,conn_us] _ \
    < <(measure "$id" "$p" "$b/sdk/b1/chunk000.js" -H "Connection: close")
  read -r _ r[$server,big_mbps] _ _ r[$server,big_ms] _ < <(measure "$id" "$p" "$b$big")
  read -r r[$server,one_mbps] r[$server,one_ms] < <(curl_cost "$id" "https://127.0.0.1:$p$b$big")
  read -r r[$server,range_rps] _ r[$server,range_p50] r[$server,range_us] _ \
    < <(RANGE_PATH=$b$big RANGE_SIZE=$((256 * 1024 * 1024)) measure "$id" "$p" / -s "$here/server_wrk_ranges.lua")
  r[$server,ttfb]=$(python3 "$here/server_range_ttfb.py" "$p" "$b$big" $((256 * 1024 * 1024)) | awk '{print $1}')
  read -r _ r[$server,plain_mbps] _ _ r[$server,plain_ms] _ < <(measure "$id" "$p" "$b/downloaded-files/b/plain64.bin")
  if [[ $server != nginx ]]; then
    read -r _ r[$server,decrypt_mbps] _ _ r[$server,decrypt_ms] _ \
      < <(measure "$id" "$p" "$b/decrypt-audio?sid=${sid[$server]}&p=b/enc64.bin")
  else
    r[$server,decrypt_mbps]=- r[$server,decrypt_ms]=-
  fi
}
# The median of values with or without a unit (2.1ms, 950us, 12), printed as it was given.
median() {
  python3 -c '
import re, sys
def value(t):
    m = re.match(r"([\d.]+)(us|ms|s)?$", t)
    return float(m.group(1)) * {None: 1, "us": 1e-3, "ms": 1, "s": 1e3}[m.group(2)] if m else 0.0
vals = sorted(sys.argv[1:], key=value)
print(vals[len(vals) // 2] if vals else "-")' "$@"
}

# Rounds interleave the servers, each round starting with the next one, so that other work on
# the machine falls on all of them alike; every cell is the median of its rounds.
for ((round = 0; round < rounds; round++)); do
  for ((i = 0; i < ${#servers[@]}; i++)); do
    server=${servers[$(((round + i) % ${#servers[@]}))]}
    measure_server "$server" "$((round + 1))"
    for k in "${keys[@]}"; do all[$server,$k]+="${r[$server,$k]} "; done
  done
done
for server in "${servers[@]}"; do
  for k in "${keys[@]}"; do
    # shellcheck disable=SC2086
    r[$server,$k]=$(median ${all[$server,$k]})
  done
  # Resident memory with 50 clients streaming the 256 MB file.
  id=${pid[$server]}
  r[$server,rss_idle]=$(rss_kb "$id")
  wrk -t2 -c50 -d"${duration}s" "https://127.0.0.1:${port[$server]}${base[$server]}$big" > /dev/null 2>&1 &
  r[$server,rss_peak]=$(peak_rss_during "$id" "$duration")
  wait $!
done

if [[ -n ${RESULTS:-} ]]; then
  : > "$RESULTS"
  for server in "${servers[@]}"; do
    for k in "${keys[@]}" rss_idle rss_peak; do echo "$server $k ${r[$server,$k]}" >> "$RESULTS"; done
  done
fi

names=(FileServer)
[[ -n $before_bin ]] && names+=("FileServer before ($2)")
names+=("nginx (1 worker)")
row() {  # row <label> <key> [<key2>]: one cell per server, "a; b" when two keys
  local label=$1 k1=$2 k2=${3:-} s
  local line="| $label |"
  for s in "${servers[@]}"; do
    line+=" ${r[$s,$k1]}${k2:+; ${r[$s,$k2]}} |"
  done
  echo "$line"
}
header="| measurement |"
rule="|---|"
for n in "${names[@]}"; do header+=" $n |"; rule+="---|"; done

cat <<TABLE

wrk -t2 -c32, ${duration} s per run, median of ${rounds} interleaved rounds, TLS on loopback, load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)
"cost" is the server's CPU time (user + system) per request or per GB.

$header
$rule
$(row "small files 2-64 KB, keep-alive: req/s; cost us/req" small_rps small_us)
$(row "small file, new connection per request: req/s; cost us/req" conn_rps conn_us)
$(row "256 MB file, full GET, 32 conns: MB/s; cost ms/GB" big_mbps big_ms)
$(row "256 MB file, full GET, one curl: MB/s; cost ms/GB" one_mbps one_ms)
$(row "random 1 MiB ranges: req/s; cost us/req" range_rps range_us)
$(row "random 1 MiB ranges: p50 latency (wrk, 32 conns)" range_p50)
$(row "random 1 MiB ranges: p50 time to first byte, 1 conn (ms)" ttfb)
$(row "64 MB file plain: MB/s; cost ms/GB" plain_mbps plain_ms)
$(row "64 MB AES-CTR file via /decrypt-audio: MB/s; cost ms/GB" decrypt_mbps decrypt_ms)
$(row "RSS idle; peak with 50 clients streaming 256 MB (kB)" rss_idle rss_peak)
TABLE
