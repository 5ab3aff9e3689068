#!/usr/bin/env bash
# One server row for two builds, many short interleaved rounds, with the ratio of every round:
# enough pairs to tell a difference of a few per cent from the machine's noise (on a shared
# 2-core machine one round of the 32-connection row varies by about 7 %; the median of two
# rounds in bench/report can differ by that much between identical builds).
#   bench/server_ab.sh <build A> <build B>
# Prints each round's MB/s and server CPU ms/GB (user + system), B's cost over A's per round, and
# the geometric mean of those ratios with its 95 % interval.
# Environment: ROUNDS (default 12), DURATION (seconds per wrk run, default 5), CONNS (default 32),
# PIN=1 runs the servers on CPU 1 and wrk on CPU 0 (less noise from wrk and the server taking
# turns on one core), PERF=1 adds `perf stat` per round (context switches, page faults and the
# server's system calls, per GB).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
[[ $# == 2 ]] || { echo "usage: $0 <build A> <build B>" >&2; exit 2; }
builds=("$1" "$2")
rounds=${ROUNDS:-12}
duration=${DURATION:-5}
conns=${CONNS:-32}
for b in "${builds[@]}"; do
  [[ -x $b/bench/server_bench_host ]] || { echo "build the target server_bench_host in $b" >&2; exit 1; }
done
for tool in wrk python3 ${PERF:+perf} ${PIN:+taskset}; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done

# shellcheck source=bench/server_bench_lib.sh
source "$here/server_bench_lib.sh"
bench_work_folder server_ab readable
mkdir -p "$work/root/downloaded-files/b" "$work/tls"
head -c $((256 * 1024 * 1024)) /dev/urandom > "$work/root/downloaded-files/b/big256.bin"
chmod -R a+rX "$work/root"

urls=() ports=() paths=() hosts=()
for i in 0 1; do
  "${builds[$i]}/bench/server_bench_host" "$work/root" "$work/tls" > "$work/host$i.out" 2> "$work/host$i.err" &
  hosts[i]=$!
  pids+=("${hosts[$i]}")
  for _ in $(seq 100); do grep -q '^BASE ' "$work/host$i.out" 2>/dev/null && break; sleep 0.1; done
  port=$(awk '/^PORT /{print $2}' "$work/host$i.out")
  base=$(awk '/^BASE /{print $2}' "$work/host$i.out")
  [[ -n $port ]] || { echo "server_bench_host of ${builds[$i]} did not start" >&2; cat "$work/host$i.err" >&2; exit 1; }
  ports[i]=$port
  paths[i]="$base/downloaded-files/b/big256.bin"
  urls[i]="https://127.0.0.1:$port${paths[$i]}"
  [[ ${PIN:-0} == 1 ]] && taskset -a -p -c 1 "${hosts[$i]}" > /dev/null
done
wrk_cmd=(wrk)
[[ ${PIN:-0} == 1 ]] && wrk_cmd=(taskset -c 0 wrk)

# run <i>: one wrk run against build i -> "MB/s cost-ms-per-GB GB" (+ perf counters per GB)
run() {
  local i=$1 pid=${hosts[$1]} perf_pid='' mbps ms gb
  if [[ ${PERF:-0} == 1 ]]; then
    perf stat -x, -o "$work/perf$i" -p "$pid" -e context-switches,page-faults \
      -e 'syscalls:sys_enter_sendto,syscalls:sys_enter_read,syscalls:sys_enter_pread64,syscalls:sys_enter_write' \
      -e 'syscalls:sys_enter_poll,syscalls:sys_enter_madvise' &
    perf_pid=$!
    sleep 0.2
  fi
  read -r _ mbps _ _ ms gb < <(measure "$pid" "${ports[$i]}" "${paths[$i]}")
  if [[ -n $perf_pid ]]; then
    kill -INT "$perf_pid"
    wait "$perf_pid" || true
  fi
  python3 - "$mbps $ms $gb" "$gb" "${PERF:+$work/perf$i}" <<'PY'
import sys
line, gb, perf = sys.argv[1], float(sys.argv[2]), sys.argv[3]
if perf:
    for row in open(perf):
        cells = row.split(",")
        if len(cells) > 2 and cells[0].strip().isdigit():
            line += f" {cells[2].replace('syscalls:sys_enter_', '')}/GB={int(cells[0]) / gb:.0f}"
print(line)
PY
}

# A fresh server faults its buffers in during its first run: one unmeasured run each.
for i in 0 1; do "${wrk_cmd[@]}" -t2 -c"$conns" -d2s "${urls[$i]}" > /dev/null 2>&1; done
echo "wrk -t2 -c$conns -d${duration}s of a 256 MB file, $rounds rounds, order alternating; PIN=${PIN:-0}"
echo "A = ${builds[0]}"
echo "B = ${builds[1]}"
ratios=()
for ((r = 0; r < rounds; r++)); do
  order=(0 1)
  ((r % 2)) && order=(1 0)
  declare -A cost=()
  for i in "${order[@]}"; do
    read -r mbps ms gb rest < <(run "$i")
    cost[$i]=$ms
    printf 'round %2d %s  MB/s %5s  ms/GB %5s  GB %5s  load %s %s\n' "$((r + 1))" "$([[ $i == 0 ]] && echo A || echo B)" \
      "$mbps" "$ms" "$gb" "$(cut -d' ' -f1 /proc/loadavg)" "${rest:-}"
  done
  ratios+=("$(python3 -c "import sys; print(float(sys.argv[2]) / float(sys.argv[1]))" "${cost[0]}" "${cost[1]}")")
done
python3 - "${ratios[@]}" <<'PY'
import math, statistics, sys
r = [float(x) for x in sys.argv[1:]]
logs = [math.log(x) for x in r]
mean = sum(logs) / len(logs)
half = 1.96 * statistics.stdev(logs) / math.sqrt(len(logs)) if len(logs) > 1 else float("nan")
print(f"B/A cost per round: median {statistics.median(r):.3f}, geometric mean {math.exp(mean):.3f} "
      f"(95 % interval {math.exp(mean - half):.3f}-{math.exp(mean + half):.3f}), range {min(r):.3f}-{max(r):.3f}")
PY
