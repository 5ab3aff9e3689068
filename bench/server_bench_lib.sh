# Shared by the server benchmarks: their work folder, the file tree they serve and wrk runs with
# the server's CPU cost. The functions read `work` and `duration` (seconds per wrk run) when called.

# bench_work_folder <name> [readable]: a new temporary folder in $work (readable: others may read
# it, for a server that runs as another user), and an exit trap that stops every pid in $pids and
# removes the folder (KEEP=1 keeps it).
bench_work_folder() {
  work=$(mktemp -d "/tmp/$1.XXXXXX")
  [[ ${2:-} == readable ]] && chmod 755 "$work"
  pids=()
  trap bench_cleanup EXIT
}
bench_cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [[ ${KEEP:-0} == 1 ]] || rm -rf "$work"
}

# make_small_files: 256 files of 2-64 KB under $work/root/static-sdk-assets/b1 (served as
# /sdk/b1/...), their URL paths listed in $work/small_paths.txt.
make_small_files() {
  mkdir -p "$work/root/static-sdk-assets/b1"
  python3 - "$work/root/static-sdk-assets/b1" "$work/small_paths.txt" <<'PY'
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
}

# Other work on the machine distorts wall-clock rates, so each run also reports the server's own
# CPU time per request and per GB (user + system time of the serving process): the ratio of
# those is the ratio of what each server would do on a core of its own.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
rss_kb() { awk '/^VmRSS/{print $2}' "/proc/$1/status"; }

# measure pid port path [wrk args...] -> "req/s MB/s p50 cpu-us-per-request cpu-ms-per-GB GB"
# wrk runs with 32 connections, or $conns; as ${wrk_cmd[@]} when the caller sets that array (a
# wrk pinned to a core).
measure() {
  local pid=$1 port=$2 path=$3 t0 t1 out
  shift 3
  t0=$(cpu_ticks "$pid")
  out=$("${wrk_cmd[@]:-wrk}" -t2 -c"${conns:-32}" -d"${duration}s" --latency "$@" "https://127.0.0.1:$port$path" 2>&1)
  t1=$(cpu_ticks "$pid")
  python3 - "$out" "$((t1 - t0))" <<'PY'
import re, sys
out, ticks = sys.argv[1], int(sys.argv[2])
units = {"B": 1, "KB": 2**10, "MB": 2**20, "GB": 2**30, "TB": 2**40}
def size(text):
    m = re.match(r"([\d.]+)([KMGT]?B)", text)
    return float(m.group(1)) * units[m.group(2)]
done = re.search(r"(\d+) requests in [\d.]+\w+, ([\d.]+[KMGT]?B) read", out)
if not done:
    sys.exit("wrk failed: " + out)
requests, read = int(done.group(1)), size(done.group(2))
rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
mbps = size(re.search(r"Transfer/sec:\s+([\d.]+[KMGT]?B)", out).group(1)) / 2**20
p50 = re.search(r"^\s+50%\s+(\S+)", out, re.M).group(1)
cpu_ms = ticks * 10
print(f"{rps:.0f} {mbps:.0f} {p50} {cpu_ms * 1000 / max(requests, 1):.0f} {cpu_ms / (read / 2**30):.0f} {read / 2**30:.2f}")
PY
}
