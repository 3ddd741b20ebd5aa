#!/usr/bin/env bash
# The configuration records of the system in the store: a target group with its nodes, targets,
# initiator and an attached volume, read back as a tree, and the refusals that protect it.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
start_mds --cluster c1 --instances 1 --host-ids a
node_files c1
# shellcheck disable=SC2046
"$BUILD/standin/tools/orvane-demo-tcm" $(node_args)
echo "the session's log, without its debug lines:"
show_log "$TMP/log/orvane-demo-tcm.log" "Failed to MultiPut"
