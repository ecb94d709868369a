#!/usr/bin/env bash
# Start-up on a large store: `ombrix run` with CAMERAS cameras (main and sub)
# on the RTSP test server, on a generated store of N segment files per stream,
# for each N given. Per run it prints the time from the agent's start to its
# first and to its last "Spawned ffmpeg" line, and the agent's own CPU time
# in its first WINDOW seconds; the N = 0 run is the reference (empty store).
#
#   packages/edge/bench/startup_store.sh BUILD_DIR N...
#   e.g. packages/edge/bench/startup_store.sh build 0 40625 86250   (0, 1.3M, 2.76M files with 16 cameras)
#
# Environment: CAMERAS (16), WINDOW (20), STORE_DIR (a folder under /tmp);
# COMPARE=path: a second `ombrix` binary run on each same tree after the first
# (a tree is generated once per N; the first run's files stay as they were);
# LOG_DIR (/tmp): each run's log kept as ombrix-startup-N-K.log.
# The files are sparse (64 KiB, no blocks), 30 s apart, the newest a minute
# old, each stream's newest one in the manifest; each tree is removed after
# its run. Mind the inodes (df -i): one per file.
set -euo pipefail
build=$1
shift
cameras=${CAMERAS:-16}
window=${WINDOW:-20}
root=$(cd "$(dirname "$0")/../../.." && pwd)
source "$root/packages/edge/bench/lib.sh"  # cleanup, ready_port, write_config
binaries=("$(realpath "$build/packages/edge/ombrix")")
[[ -n ${COMPARE:-} ]] && binaries+=("$(realpath "$COMPARE")")
tmp=$(mktemp -d "${STORE_DIR:-/tmp}/ombrix-startup.XXXXXX")
pids=()
trap cleanup EXIT

generate() { # dir cameras segments
  /usr/bin/python3 - "$@" <<'PY'
import datetime, json, os, sys
root, cameras, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
newest = now - datetime.timedelta(seconds=60)
manifest = os.path.join(root, "video", "manifest")
os.makedirs(manifest, exist_ok=True)
os.makedirs(os.path.join(root, "spool"), exist_ok=True)
stems = [(newest - datetime.timedelta(seconds=30 * i)).strftime("%Y%m%dT%H%M%S") for i in range(count)]
lines = []
for c in range(1, cameras + 1):
    cam = "cam%02d" % c
    for stream in ("sub", "main"):
        folder = os.path.join(root, "video", cam, stream)
        os.makedirs(folder, exist_ok=True)
        dfd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
        for stem in stems:
            fd = os.open("seg_%s.mp4" % stem, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644, dir_fd=dfd)
            os.ftruncate(fd, 64 << 10)
            os.close(fd)
        os.close(dfd)
        if count:
            with open(os.path.join(manifest, ".seq-%s-%s" % (cam, stream)), "w") as f:
                f.write(str(count))
            lines.append(json.dumps({"seq": count, "camera_id": cam, "stream": stream, "segment_id": stems[0],
                                     "start": newest.strftime("%Y-%m-%dT%H:%M:%S.000Z"), "dur_ms": 30000,
                                     "bytes": 64 << 10, "sha256": "0" * 64}, separators=(",", ":")))
if lines:
    with open(os.path.join(manifest, newest.strftime("%Y-%m-%d") + ".jsonl"), "w") as f:
        f.write("\n".join(lines) + "\n")
PY
}

# Seconds from the epoch of a log line's time stamp.
stamp_s() { date -d "$(cut -d' ' -f1 <<<"$1")" +%s.%N; }

/usr/bin/python3 "$root/packages/edge/tests/support/rtsp_server.py" --port 0 >"$tmp/rtsp.log" 2>&1 &
pids+=($!)
rtsp_port=$(ready_port "$tmp/rtsp.log")
tck=$(getconf CLK_TCK)

printf 'binary\tfiles\tfirst spawn (s)\tlast spawn (s)\tspawns\town CPU in %s s (s)\n' "$window"
for n in "$@"; do
  dir="$tmp/store-$n"
  mkdir -p "$dir"
  generate "$dir" "$cameras" "$n"
  sync
  {
    echo 'device_id = "bench-device"'
    echo 'device_token = "bench-token"'
    echo 'terminal_id = "till-1"'
    echo 'cloud_url = "http://127.0.0.1:9"'
    for i in $(seq "$cameras"); do
      printf '\n[[cameras]]\nid = "cam%02d"\nlabel = "Camera %d"\n' "$i" "$i"
      echo "rtsp_url_main = \"rtsp://127.0.0.1:$rtsp_port/main\""
      echo "rtsp_url_sub = \"rtsp://127.0.0.1:$rtsp_port/sub\""
    done
    printf '\n[pos]\nkind = "none"\n'
    printf '\n[storage]\nvideo_dir = "%s/video"\nspool_dir = "%s/spool"\n' "$dir" "$dir"
    printf 'retention_days = 60\nmax_spool_size_gb = 10.0\nsegment_seconds = 30\nmin_free_gb = 0.0\n'
    printf '\n[network]\nupload_bandwidth_mbps = 10.0\n'
  } >"$dir/config.toml"
  for k in "${!binaries[@]}"; do
    ombrix=${binaries[$k]}
    rm -f "$dir/agent.log"
    t0=$(date +%s.%N)
    NO_COLOR=1 "$ombrix" run --config "$dir/config.toml" >"$dir/agent.log" 2>&1 &
    pid=$!
    sleep "$window"
    stat=$(cat "/proc/$pid/stat") || { echo "the agent ended early:" >&2; cat "$dir/agent.log" >&2; exit 1; }
    stat=${stat##*) }
    read -r -a f <<<"$stat"
    own=$((f[11] + f[12]))
    kill -TERM "$pid"
    wait "$pid" || true
    spawns=$(grep -c 'Spawned ffmpeg' "$dir/agent.log" || true)
    first=$(grep -m1 'Spawned ffmpeg' "$dir/agent.log" || true)
    last=$(grep 'Spawned ffmpeg' "$dir/agent.log" | sed -n "$((2 * cameras))p" || true)
    first_s=$([[ -n $first ]] && awk -v a="$(stamp_s "$first")" -v b="$t0" 'BEGIN { printf "%.3f", a - b }' || echo -)
    last_s=$([[ -n $last ]] && awk -v a="$(stamp_s "$last")" -v b="$t0" 'BEGIN { printf "%.3f", a - b }' || echo -)
    printf '%s\t%d\t%s\t%s\t%d\t%s\n' "$ombrix" "$((n * cameras * 2))" "$first_s" "$last_s" "$spawns" \
      "$(awk -v o="$own" -v t="$tck" 'BEGIN { printf "%.2f", o / t }')"
    cp "$dir/agent.log" "${LOG_DIR:-/tmp}/ombrix-startup-$n-$k.log"
  done
  rm -rf "$dir"
done
