#!/usr/bin/env bash
# The stand-in metadata service: three instances, keys written, watched through the change
# history, expired on a virtual clock, and a master change.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
CTL="$BUILD/standin/mds/standin-mdsctl"
SOCK="$TMP/mds.sock"
start_mds --cluster c1 --instances 3 --host-ids a,b,c --virtual-clock
ctl() { echo "> $1"; "$CTL" --control "$SOCK" "$1" | sed 's/^/  /'; }
ctl '{"cmd":"get","key":"_/cluster/master"}'
ctl '{"cmd":"put","key":"/tcm/demo/a","value":"hello"}'
ctl '{"cmd":"put","key":"/ha/node1/heartbeat","value":"alive","ttl":10}'
ctl '{"cmd":"advance_clock","ms":11000}'
ctl '{"cmd":"history","prefix":"/"}'
ctl '{"cmd":"set_master","id":2}'
ctl '{"cmd":"get","key":"_/cluster/master"}'
kill "$PID"
wait "$PID" || true
tail -1 "$TMP/out"
