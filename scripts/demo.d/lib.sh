# Shared by the demo steps: a stand-in metadata service and one node's files.
# Sourced with BUILD set; leaves TMP, PID and ADDR set, and cleans up on exit.

MDS="$BUILD/standin/mds/standin-mds"
TMP="$(mktemp -d)"

# start_mds ARGS...: starts the service with its control socket in $TMP and waits for "ready".
start_mds() {
  "$MDS" --control "$TMP/mds.sock" "$@" >"$TMP/out" &
  PID=$!
  trap 'kill $PID 2>/dev/null || true; wait $PID 2>/dev/null || true; rm -rf "$TMP"' EXIT
  for _ in $(seq 50); do grep -q '^ready' "$TMP/out" && break; sleep 0.1; done
  head -1 "$TMP/out"
  ADDR="$(head -1 "$TMP/out" | sed -n 's/.*mds=[0-9]*@\([^ ,]*\).*/\1/p')"
}

# node_files CLUSTER: the node's own files, in place of /etc/orvane: the stand-in library's server
# list, the host id and the configuration (readable by its owner only).
node_files() {
  mkdir -p "$TMP/clusters/$1" "$TMP/log"
  echo "$ADDR" >"$TMP/clusters/$1/mds.list"
  echo "00000000000000d1" >"$TMP/host_id"
  (umask 077 && echo "{\"ClusterName\": \"$1\", \"LogPath\": \"$TMP/log\", \"DwexLogLevel\": 2}" \
    >"$TMP/config.json")
}

# node_args: the options that point a demo program at those files.
node_args() {
  echo --config-root "$TMP/clusters" --host-id "$TMP/host_id" --config "$TMP/config.json"
}
