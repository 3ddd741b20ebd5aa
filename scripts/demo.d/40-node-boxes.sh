#!/usr/bin/env bash
# Simulated storage nodes in namespaces: three boxes on one metadata service, each seeing its own
# host id and files at the fixed paths; one node loses power and comes back.
set -euo pipefail
NB="$BUILD/standin/nodebox/standin-nodebox"
if [ "$(id -u)" -ne 0 ]; then
  echo "node boxes need root; skipped"
  exit 0
fi
DIR="$(mktemp -d)"
trap '"$NB" destroy --dir "$DIR" 2>/dev/null || true; rm -rf "$DIR"' EXIT
"$NB" create --dir "$DIR" --nodes 3
for n in n1 n2 n3; do
  echo "$n: host $("$NB" exec --dir "$DIR" --node "$n" -- hostname)," \
    "id $("$NB" exec --dir "$DIR" --node "$n" -- cat /etc/orvane/host_id)," \
    "address $("$NB" exec --dir "$DIR" --node "$n" -- cat /etc/orvane/clusters/c1/local_ip)"
done
"$NB" exec --dir "$DIR" --node n2 -- sh -c 'echo kept >/var/log/orvane/note; echo gone >/run/orvane-target/note'
echo "> power loss of n2, then a new box"
"$NB" kill --dir "$DIR" --node n2
if "$NB" exec --dir "$DIR" --node n2 -- true 2>/dev/null; then echo "n2 still runs?"; fi
"$NB" restart --dir "$DIR" --node n2
echo "n2 after the restart: /var/log/orvane/note:" \
  "$("$NB" exec --dir "$DIR" --node n2 -- cat /var/log/orvane/note)," \
  "/run/orvane-target/note: $("$NB" exec --dir "$DIR" --node n2 -- sh -c 'cat /run/orvane-target/note 2>/dev/null || echo absent')"
"$NB" destroy --dir "$DIR"
echo "destroyed"
