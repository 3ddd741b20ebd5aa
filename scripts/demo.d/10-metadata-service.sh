#!/usr/bin/env bash
# The stand-in metadata service: three instances, keys written, watched through the change
# history, expired on a virtual clock, and a master change. Each request to its control socket is
# shown as the step it is, and its answer in words.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
CTL="$BUILD/standin/mds/standin-mdsctl"
SOCK="$TMP/mds.sock"
start_mds --cluster c1 --instances 3 --host-ids a,b,c --virtual-clock
# ctl WHAT REQUEST: the step, then the service's answer in words.
ctl() {
  echo "> $1"
  "$CTL" --control "$SOCK" "$2" | python3 -c '
import json, sys
a = json.loads(sys.stdin.read())
if not a.get("ok"):
    print("  refused: %s" % a.get("error", a))
elif "changes" in a:
    # Flags of a change: 1 expired, 4 deleted.
    for c in a["changes"]:
        if c["flags"] & 1:
            what = "expired"
        elif c["flags"] & 4:
            what = "deleted"
        else:
            what = "set to %s" % json.dumps(c["value"])
            if c.get("ttl"):
                what += " (time to live %d s)" % c["ttl"]
        print("  generation %d: %s %s" % (c["generation"], c["key"], what))
elif a.get("key") == "_/cluster/master":
    m = json.loads(a["value"])
    print("  instance %d is the master (host id %s, %s)" % (m["id"], m["host_id"], m["ipaddr"]))
elif "generation" in a:
    print("  stored as generation %d" % a["generation"])
else:
    print("  done")
'
}
ctl "which instance is the master" '{"cmd":"get","key":"_/cluster/master"}'
ctl 'put /tcm/demo/a = "hello"' '{"cmd":"put","key":"/tcm/demo/a","value":"hello"}'
ctl 'put /ha/node1/heartbeat = "alive", living 10 s unless renewed' \
  '{"cmd":"put","key":"/ha/node1/heartbeat","value":"alive","ttl":10}'
ctl "the virtual clock moves 11 s on" '{"cmd":"advance_clock","ms":11000}'
ctl "every change so far, as a watcher sees them" '{"cmd":"history","prefix":"/"}'
ctl "instance 2 becomes the master" '{"cmd":"set_master","id":2}'
ctl "which instance is the master" '{"cmd":"get","key":"_/cluster/master"}'
kill "$PID"
wait "$PID" || true
echo "the metadata service $(tail -1 "$TMP/out")"
