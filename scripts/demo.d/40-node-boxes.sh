#!/usr/bin/env bash
# Simulated storage nodes in namespaces: three boxes on one metadata service, each seeing its own
# host id and files at the fixed paths; one node loses power and comes back.
set -euo pipefail
NB="$BUILD/standin/nodebox/standin-nodebox"
CTL="$BUILD/standin/mds/standin-mdsctl"
# heartbeats: the heartbeat keys the nodes' file-system clients keep alive, one per line.
heartbeats() {
  "$CTL" --control "$DIR/mds.sock" '{"cmd":"dump","prefix":"/ha/"}' |
    grep -o '"key":"[^"]*","state":"live"' | sed 's/"key":"\([^"]*\)".*/\1/' || true
}
# wait_for N: waits up to 30 s until N heartbeat keys live.
wait_for() {
  local end=$((SECONDS + 30))
  until [ "$(heartbeats | wc -l)" -eq "$1" ]; do
    [ "$SECONDS" -lt "$end" ] || return 1
    sleep 0.1
  done
}
if [ "$(id -u)" -ne 0 ]; then
  echo "node boxes need root; skipped"
  exit 0
fi
DIR="$(mktemp -d)"
trap '"$NB" destroy --dir "$DIR" 2>/dev/null || true; rm -rf "$DIR"' EXIT
"$NB" create --dir "$DIR" --nodes 3 |
  sed -n 's/^ready \(.*\)$/three node boxes and their metadata service run below \1/p'
for n in n1 n2 n3; do
  echo "$n: host $("$NB" exec --dir "$DIR" --node "$n" -- hostname)," \
    "id $("$NB" exec --dir "$DIR" --node "$n" -- cat /etc/orvane/host_id)," \
    "address $("$NB" exec --dir "$DIR" --node "$n" -- cat /etc/orvane/clusters/c1/local_ip)"
done
if [ -x "$BUILD/standin/clusterfs/standin-fsclient" ]; then
  for n in n1 n2 n3; do
    "$NB" exec --dir "$DIR" --node "$n" -- sh -c \
      "echo \"/ha/demo/\$(cat /etc/orvane/host_id)/heartbeat 2 # demo\" >\$(awk '\$1 ~ /^orvane:/ {print \$2; exit}' /proc/mounts)/.orvane.info/ha_keys"
  done
  wait_for 3 && echo "heartbeat keys kept alive by each node's client:" && heartbeats | sed 's/^/  /'
fi
"$NB" exec --dir "$DIR" --node n2 -- sh -c 'echo kept >/var/log/orvane/note; echo gone >/run/orvane-target/note'
echo "> power loss of n2, then a new box"
"$NB" kill --dir "$DIR" --node n2
if [ -x "$BUILD/standin/clusterfs/standin-fsclient" ]; then
  wait_for 2 && echo "n2's key expired; left:" && heartbeats | sed 's/^/  /'
fi
if "$NB" exec --dir "$DIR" --node n2 -- true 2>/dev/null; then echo "n2 still runs?"; fi
"$NB" restart --dir "$DIR" --node n2
echo "n2 after the restart: /var/log/orvane/note:" \
  "$("$NB" exec --dir "$DIR" --node n2 -- cat /var/log/orvane/note)," \
  "/run/orvane-target/note: $("$NB" exec --dir "$DIR" --node n2 -- sh -c 'cat /run/orvane-target/note 2>/dev/null || echo absent')"
"$NB" destroy --dir "$DIR"
echo "destroyed"
