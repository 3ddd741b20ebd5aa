#!/usr/bin/env bash
# The cluster session of the system against the stand-in metadata service: records written,
# refused, replaced and deleted, and a key-prefix watcher reporting every change.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
start_mds --cluster c1 --instances 1 --host-ids a
node_files c1
# shellcheck disable=SC2046
"$BUILD/standin/tools/orvane-demo-engine" $(node_args)
echo "the session's log, without its debug lines:"
show_log "$TMP/log/orvane-demo-engine.log" "Failed to PUT key=/tcm/demo/a"
