# Sourced by 50-system: keeps the logs of every node of a run of node boxes where they outlive
# the run.
#   KEPT=<dir> RUN=<run dir> NODES=(n1 n2 n3); keep_node_logs
# Called as the run ends and again from the exit trap (a failed step's): a node's kept logs are
# replaced only by logs that are there, so a call after the run was destroyed keeps the copies
# of the call before it.
keep_node_logs() {
  local n from
  [ -n "$RUN" ] || return 0
  for n in "${NODES[@]}"; do
    from="$RUN/$n/root/var/log/orvane"
    [ -d "$from" ] || continue
    rm -rf "${KEPT:?}/$n"
    mkdir -p "$KEPT/$n"
    cp -r "$from/." "$KEPT/$n/" 2>/dev/null || true
  done
}
