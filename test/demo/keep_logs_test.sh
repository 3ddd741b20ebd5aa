#!/usr/bin/env bash
# The demo's node logs outlive its run: a demo-like run on a fake run directory keeps its logs
# once, destroys the run and exits through the same exit trap as scripts/demo.d/50-system.sh,
# successful or failed (a failed log check); the kept logs must still be there afterwards, and a
# second run replaces the first one's.
#   keep_logs_test.sh SOURCE_DIR
set -uo pipefail
SRC="${1:?source directory}"
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
fails=0

# run_demo STATUS LINE: a fake run whose n1 logged LINE, ending with STATUS.
run_demo() {
  local status="$1" line="$2"
  bash -s "$SRC" "$WORK" "$status" "$line" <<'DEMO'
set -euo pipefail
SRC="$1"; WORK="$2"; STATUS="$3"; LINE="$4"
source "$SRC/scripts/demo.d/keep_logs.sh"
KEPT="$WORK/demo-logs"
NODES=(n1 n2)
DIR="$WORK/run"
RUN=""
trap 'rc=$?; keep_node_logs; rm -rf "$DIR"' EXIT
for n in "${NODES[@]}"; do mkdir -p "$DIR/$n/root/var/log/orvane"; done
RUN="$DIR"
echo "$LINE" >"$DIR/n1/root/var/log/orvane/orvane-target-monitor.log"
echo "started" >"$DIR/n2/root/var/log/orvane/orvane-target-manager.log"
# As the demo ends: the logs kept and checked, then the run destroyed.
keep_node_logs
rm -rf "$DIR"
exit "$STATUS"
DEMO
}

check() {
  local what="$1" file="$2" want="$3"
  local got
  got="$(cat "$WORK/demo-logs/$file" 2>/dev/null)"
  if [ "$got" != "$want" ]; then
    echo "FAIL: $what: $file holds '$got', want '$want'"
    fails=$((fails + 1))
  fi
}

run_demo 0 "level=info msg=first"
check "a finished run" n1/orvane-target-monitor.log "level=info msg=first"
check "a finished run" n2/orvane-target-manager.log "started"
run_demo 1 "level=error msg=second"
check "a run whose log check failed" n1/orvane-target-monitor.log "level=error msg=second"
check "a run whose log check failed" n2/orvane-target-manager.log "started"

if [ "$fails" -gt 0 ]; then
  echo "0 passed, $fails failed"
  exit 1
fi
echo "1 passed, 0 failed"
