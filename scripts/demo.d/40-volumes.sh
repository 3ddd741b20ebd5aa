#!/usr/bin/env bash
# The volume image manager on the stand-in disk-image and cluster tools: a volume created,
# mounted as a stub, swapped to the real image under the same device, grown, throttled, swapped
# back, revoked and deleted.
set -euo pipefail
if [ "$(id -u)" != 0 ]; then
  echo "skipped: needs root (cluster attributes, loop devices)"
  exit 0
fi
source "$(dirname "$0")/lib.sh"
"$BUILD/standin/tools/orvane-demo-volumes" --root "$TMP" \
  --blokk "$BUILD/standin/blokk/blokk" --orvane "$BUILD/standin/orvane/orvane"
echo "the volume manager's log, without its debug lines:"
show_log "$TMP/orvane-demo-volumes.log" "it's in use" "Failed to revoke file"
