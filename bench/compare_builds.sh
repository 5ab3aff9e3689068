#!/usr/bin/env bash
# Two builds side by side, rounds interleaved so that other work on the machine hits both alike:
# bridge round trips from page JavaScript (bench_bridge_roundtrip, under Xvfb) and small files
# from the loopback file server (server_bench_host, wrk -t2 -c32 over TLS, same files).
#   bench/compare_builds.sh <build A> <build B>
# Both builds need the targets bench_bridge_roundtrip and server_bench_host.
# Environment: ROUNDS (default 5), DURATION (seconds per wrk run, default 5).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
[[ $# == 2 ]] || { echo "usage: $0 <build A> <build B>" >&2; exit 2; }
builds=("$1" "$2")
rounds=${ROUNDS:-5}
duration=${DURATION:-5}
for b in "${builds[@]}"; do
  for t in bench/bench_bridge_roundtrip bench/server_bench_host; do
    [[ -x $b/$t ]] || { echo "missing $b/$t: build the targets bench_bridge_roundtrip server_bench_host" >&2; exit 1; }
  done
done

source "$here/server_bench_lib.sh"
bench_work_folder compare_builds
make_small_files

ports=() hosts=() bases=()
for i in 0 1; do
  mkdir -p "$work/tls$i"
  "${builds[$i]}/bench/server_bench_host" "$work/root" "$work/tls$i" > "$work/host$i.out" 2> "$work/host$i.err" &
  hosts[$i]=$!
  pids+=("${hosts[$i]}")
  for _ in $(seq 100); do grep -q '^PORT ' "$work/host$i.out" 2>/dev/null && break; sleep 0.1; done
  ports[$i]=$(awk '/^PORT /{print $2}' "$work/host$i.out")
  sleep 0.2
  # Builds whose routes sit below a secret path segment print it; older ones print none.
  bases[$i]=$(awk '/^BASE /{print $2}' "$work/host$i.out")
  [[ -n ${ports[$i]} ]] || { echo "server_bench_host of ${builds[$i]} did not start" >&2; cat "$work/host$i.err" >&2; exit 1; }
done

# bridge <build> -> "sequential inFlight32" calls/s
bridge() {
  xvfb-run -a env QTWEBENGINE_CHROMIUM_FLAGS="--disable-gpu --no-sandbox" XDG_DATA_HOME="$work/data" \
    "$1/bench/bench_bridge_roundtrip" 2>/dev/null \
    | python3 -c '
import json, sys
for line in sys.stdin:
    if line.startswith("shellHost"):
        r = json.loads(line.split("RESULT ", 1)[1])
        print(r["sequential"], r["inFlight32"])
        break
else:
    sys.exit("no result")'
}

for round in $(seq "$rounds"); do
  for i in 0 1; do
    read -r seq par < <(bridge "${builds[$i]}")
    read -r rps _ _ us _ < <(PATH_PREFIX=${bases[$i]} PATHS_FILE=$work/small_paths.txt measure "${hosts[$i]}" "${ports[$i]}" / -s "$here/server_wrk_paths.lua")
    echo "$i $seq $par $rps $us" >> "$work/results"
    echo "round $round ${builds[$i]}: bridge $seq/s sequential, $par/s 32 in flight; small files $rps req/s, $us us CPU/req" >&2
  done
done

python3 - "$work/results" "${builds[@]}" <<'PY'
import statistics, sys
rows = [line.split() for line in open(sys.argv[1])]
names = sys.argv[2:]
cols = ["bridge sequential calls/s", "bridge 32-in-flight calls/s", "small files req/s", "small files CPU us/req"]
med = {i: [statistics.median(float(r[k + 1]) for r in rows if int(r[0]) == i) for k in range(4)] for i in (0, 1)}
print(f"\nmedians of {len(rows) // 2} interleaved rounds\n")
print(f"| measurement | {names[0]} | {names[1]} | B/A |")
print("|---|---|---|---|")
for k, c in enumerate(cols):
    a, b = med[0][k], med[1][k]
    print(f"| {c} | {a:.0f} | {b:.0f} | {b / a:.2f} |")
PY
