#!/usr/bin/env bash
# Start-up at store scale on few processors: `ombrix run` with 16 cameras on
# the RTSP test server and the local ingest server, pinned to CPUS, started
# STARTS times in a row on an empty store (the reference), then on STORE with
# each PENDING count of pending spool files. Per start it prints the time from
# the launch to the last of the 32 "Spawned ffmpeg" lines and to the first
# "Uploaded successfully" line (one pending export waits at every start).
#
#   packages/edge/bench/startup_pinned.sh BUILD_DIR STORE STARTS PENDING...
#   e.g. packages/edge/bench/startup_pinned.sh build /tmp/cache/store 5 0 1000000 2760000
#
# STORE is a store that scripts/bench made and kept (OMBRIX_BENCH_STORE_CACHE=dir
# leaves it in dir/store): 16 cameras, its spool entries delivered or pending.
# Environment: CPUS (0,1), WINDOW (20 s per start), LOG_DIR (/tmp): each start's
# log kept as ombrix-pinned-PENDING-K.log; WARMUP (1): starts made first at each
# count and printed as "warm-up", as the first start after set_pending renamed
# much of the spool meets a kernel cache full of the names it replaced.
set -euo pipefail
build=$1 store=$2 starts=$3
shift 3
cpus=${CPUS:-0,1}
window=${WINDOW:-20}
cameras=16
root=$(cd "$(dirname "$0")/../../.." && pwd)
source "$root/packages/edge/bench/lib.sh"  # cleanup, ready_port, write_config
ombrix=$(realpath "$build/packages/edge/ombrix")
tmp=$(mktemp -d /tmp/ombrix-pinned.XXXXXX)
pids=()
trap cleanup EXIT

/usr/bin/python3 "$root/packages/edge/tests/support/rtsp_server.py" --port 0 >"$tmp/rtsp.log" 2>&1 &
pids+=($!)
mkdir -p "$tmp/sink"
/usr/bin/python3 "$root/packages/edge/tests/support/ingest_server.py" --port 0 --dir "$tmp/sink" --quiet \
  --device-id bench-device --token bench-token --terminal-id till-1 >"$tmp/sink.log" 2>&1 &
pids+=($!)
rtsp_port=$(ready_port "$tmp/rtsp.log")
sink_port=$(ready_port "$tmp/sink.log")


runs() { # dir label pending
  local dir=$1 label=$2 pending=$3 k t0 pid
  write_config "$dir" "$cameras" 31
  for k in $(seq $((1 - ${WARMUP:-1})) "$starts"); do
    [[ $pending != - ]] && /usr/bin/python3 "$root/packages/edge/bench/set_pending.py" "$dir" "$pending"
    mkdir -p "$dir/spool"
    echo '{}' >"$dir/spool/txns_$(date -u +%Y%m%dT%H%M%S).json.pending"
    t0=$(date +%s.%N)
    NO_COLOR=1 taskset -c "$cpus" "$ombrix" run --config "$dir/config.toml" >"$dir/agent.log" 2>&1 &
    pid=$!
    sleep "$window"
    kill -0 "$pid" 2>/dev/null || { echo "the agent ended early:" >&2; cat "$dir/agent.log" >&2; exit 1; }
    kill -TERM "$pid"
    wait "$pid" || true
    ((k < 1)) && k=warm-up
    cp "$dir/agent.log" "${LOG_DIR:-/tmp}/ombrix-pinned-$label-$k.log"
    /usr/bin/python3 - "$dir/agent.log" "$t0" "$label" "$k" "$((2 * cameras))" <<'PY'
import datetime, sys
log, t0, label, k, streams = sys.argv[1], float(sys.argv[2]), sys.argv[3], sys.argv[4], int(sys.argv[5])
def at(line):
    stamp = line.split()[0].rstrip("Z")
    return datetime.datetime.fromisoformat(stamp).replace(tzinfo=datetime.timezone.utc).timestamp() - t0
spawns, upload = [], None
for line in open(log, errors="replace"):
    if "Spawned ffmpeg" in line:
        spawns.append(at(line))
    elif "Uploaded successfully" in line and upload is None:
        upload = at(line)
last = "%.2f" % spawns[streams - 1] if len(spawns) >= streams else "-"
print("%s\tstart %s\tlast of %d spawns %s s\tfirst upload %s s" % (
    label, k, streams, last, "%.2f" % upload if upload is not None else "-"), flush=True)
PY
  done
}

echo "agent pinned to CPUs $cpus; load average $(cut -d' ' -f1-3 /proc/loadavg)"
mkdir -p "$tmp/empty"
runs "$tmp/empty" empty -
for p in "$@"; do
  runs "$store" "pending-$p" "$p"
done
echo "load average afterwards $(cut -d' ' -f1-3 /proc/loadavg)"
