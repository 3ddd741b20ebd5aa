# Shared by the demo steps: a stand-in metadata service and one node's files.
# Sourced with BUILD (and LOGS) set; leaves TMP, PID and ADDR set, and cleans up on exit.

MDS="$BUILD/standin/mds/standin-mds"
TMP="$(mktemp -d)"
# Where the demo keeps the logs of its run; a step run alone keeps them there too.
LOGS="${LOGS:-$BUILD/demo-logs}"

# keep_logs: copies the step's program logs (*.log in TMP and TMP/log) to LOGS/<step>/, replacing
# what an earlier run left there; run on every exit, a failed one's too, before TMP goes.
keep_logs() {
  local to logs
  to="$LOGS/$(basename "$0" .sh)"
  rm -rf "$to"
  mapfile -t logs < <(find "$TMP" -maxdepth 2 -name '*.log' 2>/dev/null)
  [ ${#logs[@]} -gt 0 ] || return 0
  mkdir -p "$to" && cp "${logs[@]}" "$to/" || true
}
trap 'keep_logs; rm -rf "$TMP"' EXIT

# start_mds ARGS...: starts the service with its control socket in $TMP, waits for its "ready"
# line and says where its instances listen.
start_mds() {
  "$MDS" --control "$TMP/mds.sock" "$@" >"$TMP/out" &
  PID=$!
  trap 'kill $PID 2>/dev/null || true; wait $PID 2>/dev/null || true; keep_logs; rm -rf "$TMP"' EXIT
  local end=$((SECONDS + 5))
  until grep -qs '^ready' "$TMP/out" || [ "$SECONDS" -ge "$end" ]; do sleep 0.1; done
  # "ready cluster=C control=unix:PATH mds=1@ADDR,2@ADDR..."
  head -1 "$TMP/out" | sed -n 's/^ready cluster=\([^ ]*\) .* mds=\(.*\)$/\1 \2/p' |
    while read -r cluster list; do
      echo "the stand-in metadata service of cluster $cluster runs:" \
        "$(echo "$list" | sed 's/\([0-9]*\)@\([^,]*\)/instance \1 on \2/g; s/,/, /g')"
    done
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

# show_log FILE [EXPECTED...]: the program log's lines above debug level, as "level: message";
# a line holding one of the EXPECTED texts is the log's side of a refusal the demo asked for.
show_log() {
  python3 - "$@" <<'PY'
import re, sys
path, expected = sys.argv[1], sys.argv[2:]
field = re.compile(r'(\w[\w.]*)=("(?:[^"\\]|\\.)*"|\S*)')
for line in open(path):
    f = {k: (v[1:-1].encode().decode("unicode_escape") if v.startswith('"') else v)
         for k, v in field.findall(line)}
    if f.get("level") == "debug":
        continue
    # A message may quote a tool's output with its line end: one line each.
    msg = re.sub(r"\s*\n\s*", " ", f.get("msg", "")).replace(" )", ")")
    note = " (the expected refusal above)" if any(e in msg for e in expected) else ""
    print("  %s: %s%s" % (f.get("level", "?"), msg, note))
PY
}
