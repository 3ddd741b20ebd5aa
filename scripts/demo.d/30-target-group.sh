#!/usr/bin/env bash
# The configuration records of the system in the store: a target group with its nodes, targets,
# initiator and an attached volume, read back as a tree, and the refusals that protect it.
set -euo pipefail
MDS="$BUILD/standin/mds/standin-mds"
DEMO="$BUILD/standin/tools/orvane-demo-tcm"
TMP="$(mktemp -d)"
"$MDS" --cluster c1 --instances 1 --host-ids a --control "$TMP/mds.sock" >"$TMP/out" &
PID=$!
trap 'kill $PID 2>/dev/null || true; wait $PID 2>/dev/null || true; rm -rf "$TMP"' EXIT
for _ in $(seq 50); do grep -q '^ready' "$TMP/out" && break; sleep 0.1; done
head -1 "$TMP/out"
# The node's own files, in place of /etc/orvane: the stand-in library's server list, the host id
# and the configuration (readable by its owner only).
ADDR="$(head -1 "$TMP/out" | sed -n 's/.*mds=[0-9]*@\([^ ,]*\).*/\1/p')"
mkdir -p "$TMP/clusters/c1" "$TMP/log"
echo "$ADDR" >"$TMP/clusters/c1/mds.list"
echo "00000000000000d1" >"$TMP/host_id"
(umask 077 && echo "{\"ClusterName\": \"c1\", \"LogPath\": \"$TMP/log\", \"DwexLogLevel\": 2}" \
  >"$TMP/config.json")
"$DEMO" --config-root "$TMP/clusters" --host-id "$TMP/host_id" --config "$TMP/config.json"
echo "session log:"
sed 's/^/  /' "$TMP/log/orvane-demo-tcm.log" | grep -v 'level=debug' | tail -5
