# Shell helpers of the benchmark scripts (sourced).

# Ends the servers in $pids and removes $tmp (when set): `trap cleanup EXIT`.
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [[ -n ${tmp:-} ]] && rm -rf "$tmp"
}

# The port a local test server prints once it listens ("READY port=N").
ready_port() {
  for _ in $(seq 200); do
    if grep -q '^READY port=' "$1" 2>/dev/null; then
      sed -n 's/^READY port=\([0-9]*\).*/\1/p' "$1" | head -1
      return 0
    fi
    sleep 0.1
  done
  echo "no READY line in $1" >&2
  cat "$1" >&2
  return 1
}

# The configuration of a bench run: N cameras on the RTSP test server, the
# local sink as the cloud, the store under DIR.
write_config() { # dir cameras retention_days (uses $sink_port, $rtsp_port)
  local dir=$1 n=$2
  {
    echo 'device_id = "bench-device"'
    echo 'device_token = "bench-token"'
    echo 'terminal_id = "till-1"'
    echo "cloud_url = \"http://127.0.0.1:$sink_port\""
    for i in $(seq "$n"); do
      printf '\n[[cameras]]\nid = "cam%02d"\nlabel = "Camera %d"\n' "$i" "$i"
      echo "rtsp_url_main = \"rtsp://127.0.0.1:$rtsp_port/main\""
      echo "rtsp_url_sub = \"rtsp://127.0.0.1:$rtsp_port/sub\""
    done
    printf '\n[pos]\nkind = "simulator"\n'
    printf '\n[storage]\nvideo_dir = "%s/video"\nspool_dir = "%s/spool"\n' "$dir" "$dir"
    printf 'retention_days = %s\nmax_spool_size_gb = 10.0\nsegment_seconds = 30\nmin_free_gb = 0.0\n' "$3"
    printf '\n[network]\nupload_bandwidth_mbps = 10.0\n'
  } >"$dir/config.toml"
}
