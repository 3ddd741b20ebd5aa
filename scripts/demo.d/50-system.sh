#!/usr/bin/env bash
# The system's main job on three simulated storage nodes built from scratch: a monitor on every
# node, the manager on the master's node, and the tool creating an account, an implicitly managed
# target group and three volumes. The node holding a volume's active path loses power: the
# manager moves the path (failover), and moves it back once the node has been up for a while
# (failback). Then everything is taken down again.
set -euo pipefail
if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: the cluster of node boxes needs root (namespaces, mounts, loop devices);" \
    "run scripts/demo as root"
  exit 0
fi
NB="$BUILD/standin/nodebox/standin-nodebox"
CTL="$BUILD/standin/mds/standin-mdsctl"
for p in "$NB" "$CTL" "$BUILD/cmd/orvane-target-monitor/orvane-target-monitor" \
  "$BUILD/cmd/orvane-target-manager/orvane-target-manager" "$BUILD/cmd/orvane-target/orvane-target"; do
  if [ ! -x "$p" ]; then
    echo "skipped: $(basename "$p") is not built"
    exit 0
  fi
done

DIR="$(mktemp -d)"
NODES=(n1 n2 n3)
# Where the logs of every node outlive the boxes: copied on every exit, a failed step's too,
# replacing those of an earlier run.
KEPT="${LOGS:-$BUILD/demo-logs}"
RUN=""
# shellcheck source=keep_logs.sh
source "$(dirname "$0")/keep_logs.sh"
trap 'rc=$?; [ -z "$RUN" ] || stop_daemons >/dev/null 2>&1 || true; keep_node_logs
  [ "$rc" = 0 ] || echo "demo: the logs of the nodes are in $KEPT" >&2
  "$NB" destroy --dir "$DIR" 2>/dev/null || true; rm -rf "$DIR"' EXIT

# box NODE PROGRAM ARGS...: runs a program inside a node's box.
box() {
  local n="$1"
  shift
  "$NB" exec --dir "$DIR" --node "$n" -- "$@"
}
# stop_daemons: ends the daemons of every node as their units do, the manager first (so that it
# sees no node go down), with SIGTERM to the process its lock file names, and waits up to 30 s
# for each to end: a log copied after that holds the daemon's last line.
stop_daemons() {
  local d n
  for d in manager monitor; do
    for n in "${NODES[@]}"; do
      # shellcheck disable=SC2016 # the box's shell expands them
      box "$n" sh -c '
        f=/var/run/orvane-target/$1.lock
        [ -f "$f" ] || exit 0
        pid=$(cat "$f")
        kill -TERM "$pid" 2>/dev/null || exit 0
        i=0
        while kill -0 "$pid" 2>/dev/null; do
          i=$((i + 1))
          if [ "$i" -gt 300 ]; then
            echo "demo: process $pid of $f did not end within 30 s of SIGTERM" >&2
            exit 1
          fi
          sleep 0.1
        done' sh "$d"
    done
  done
}
# tool ARGS...: the administration tool on n1.
tool() { box n1 orvane-target "$@"; }
# json EXPR: evaluates a Python expression over the JSON on standard input (bound to j).
json() { python3 -c "import json, sys; j = json.load(sys.stdin); print($1)"; }
# store KEY: the value of a key, empty when absent.
store() {
  "$CTL" --control "$DIR/mds.sock" "{\"cmd\":\"get\",\"key\":\"$1\"}" |
    python3 -c 'import json, sys; a = json.load(sys.stdin); print(a.get("value", "") if a.get("ok") else "")'
}
# has KEY: the key exists.
has() { [ -n "$(store "$1")" ]; }
# wait_until WHAT CMD...: waits up to 90 s of wall time for a command to succeed (however long
# each try takes), trying it once more at the end.
wait_until() {
  local what="$1" end=$((SECONDS + 90))
  shift
  while :; do
    "$@" >/dev/null 2>&1 && return 0
    [ "$SECONDS" -lt "$end" ] || break
    sleep 0.1
  done
  echo "demo: gave up waiting for $what after 90 s" >&2
  return 1
}
# start_monitor NODE: the monitor runs in the background inside the box.
start_monitor() {
  box "$1" sh -c 'orvane-target-monitor >/var/log/orvane/monitor.out 2>&1 </dev/null &'
}

echo "> three node boxes, a metadata service with one instance per node (n1's is master)"
RUN="$("$NB" create --dir "$DIR" --nodes 3 | sed -n 's/^ready //p')"
KEY="$(od -An -tx1 -N32 /dev/urandom | tr -d ' \n')"
ID=()
for i in 1 2 3; do
  n="n$i"
  ID[$i]="$(box "$n" cat /etc/orvane/host_id)"
  # The configuration stays readable by root only, as the seeded file is.
  box "$n" sh -c 'cat >/etc/orvane/iscsi/config.json' <<EOF
{"ClusterName": "c1", "VolumesRoot": "vols", "Subsystem": "SCST",
 "HANodeAliveTimeout": 2, "HANodeDownGracePeriod": 1, "HANodeUpGracePeriod": 3,
 "MonitorGracePeriod": 0, "RedirectPortal": "127.0.0.$((10 + i)):3260",
 "ChapSealingKey": "$KEY"}
EOF
  echo "  $n: host id ${ID[$i]}, address 127.0.0.$((10 + i))"
done
box n1 mkdir -p "$RUN/mnt/c1/vols"
for n in "${NODES[@]}"; do start_monitor "$n"; done
box n1 sh -c 'orvane-target-manager >/var/log/orvane/manager.out 2>&1 </dev/null &'
for i in 1 2 3; do
  wait_until "the monitor of n$i" has "/tcm/nodes/ttl/${ID[$i]}"
done
wait_until "the manager" has /tcm/nodes/info/000000000000000
echo "  a monitor runs on every node; the manager is active on n1"

# stable: the manager counts every node as up and stable (its metrics, read inside n1's box,
# where the cluster's network is).
stable() {
  local addr
  addr="$(store /tcm/nodes/info/000000000000000 |
    json '"%s:%d" % (j["MonitoringAddr"]["Ip"], j["MonitoringAddr"]["Port"])')"
  box n1 python3 -c '
import sys, urllib.request
text = urllib.request.urlopen("http://%s/metrics" % sys.argv[1], timeout=2).read().decode()
ok = all("orvane_target_manager_node_state{node_id=\"%s\"} 1" % i in text for i in sys.argv[2:])
sys.exit(0 if ok else 1)' "$addr" "${ID[1]}" "${ID[2]}" "${ID[3]}"
}

echo
echo "> the tool creates a CHAP account, a target group over the three nodes and three volumes"
echo "demo-secret" | tool account-create --user demo --desc "demo initiator"
TARGETS="["
for i in 1 2 3; do
  TARGETS+="{\"WWN\": \"iqn.2026-12.io.orvane:demo-n$i\", \"NodeId\": \"${ID[$i]}\","
  TARGETS+=" \"Portals\": [{\"Addr\": \"127.0.0.$((10 + i))\", \"Port\": 3260}]}"
  [ "$i" -lt 3 ] && TARGETS+=","
done
TARGETS+="]"
TG="$(echo "$TARGETS" | tool tg-create --name demo --type ISCSI --mode implicit | json 'j["Id"]')"
tool tg-chap set --id "$TG" --user demo
tool tg-start --id "$TG"
echo "  target group $TG (implicit, active/passive), CHAP user demo"
VOL=()
for i in 1 2 3; do
  VOL[$i]="$(tool vol-create --name "demo-$i" --size 64M | json 'j["Id"]')"
done
wait_until "the nodes to be stable" stable
for i in 1 2 3; do
  tool tg-attach --id "$TG" --volume "${VOL[$i]}" --lun $((i - 1)) --node "${ID[$i]}"
  echo "  volume demo-$i ${VOL[$i]}: LUN $((i - 1)), preferring n$i"
done

# show [DOWN_NODE]: each node's apply state and each volume's port-group states, in the tool's
# words for them (its --state values).
show() {
  local status vols
  status="$(tool tg-status --id "$TG")"
  vols="$(tool vol-list --attached --id "$TG")"
  python3 - "$status" "$vols" "${1:-}" "${ID[1]}" "${ID[2]}" "${ID[3]}" <<'EOF'
import json, sys
status, vols = json.loads(sys.argv[1]), json.loads(sys.argv[2])
down, ids = sys.argv[3], sys.argv[4:]
names = {"0": "Active/Optimized", "1": "Active/NonOptimized", "2": "Standby",
         "3": "Unavailable", "14": "Offline", "15": "Transitioning"}
nodes = {n["NodeId"]: n for n in status.get("Nodes") or []}
tpg_node = {}
for i, id in enumerate(ids, 1):
    n = nodes.get(id, {})
    tpg_node["orvane_tpg_%d" % n.get("Ind", -1)] = "n%d" % i
    err = (": " + n["Error"]) if n.get("Error") else ""
    if down == "n%d" % i:
        print("  n%d: no power (its record still says %s)" % (i, n.get("NodeState", "?")))
    else:
        print("  n%d applied the group: %s%s" % (i, n.get("NodeState", "?"), err))
for v in sorted(vols, key=lambda v: v["Name"]):
    states = []
    for name, tpg in sorted((v.get("TPGS") or {}).items()):
        if name in tpg_node:
            states.append("%s %s%s" % (tpg_node[name], names.get(str(tpg["AccessState"]), tpg["AccessState"]),
                                       " (preferred)" if tpg.get("Preferred") else ""))
    print("  %s (epoch %d): %s" % (v["Name"], v.get("Epoch", 0), ", ".join(states)))
EOF
}
# now: the time in nanoseconds; clock NS: that time of day in UTC, as the logs write it.
now() { date +%s%N; }
clock() { date -u -d "@$(($1 / 1000000000)).$(printf %09d $(($1 % 1000000000)))" +%T.%3N; }
# revocations SINCE VOLUME NAME EVENT: what the cluster tool logged of its revocations of the
# volume's image since SINCE (ns): every revoke adds a line to the run's revocation log before
# the tool returns.
revocations() {
  python3 - "$RUN/shared/revoke.log" "$@" <<'EOF'
import json, sys
path, since, vol, name, event = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
try:
    lines = open(path).read().splitlines()
except FileNotFoundError:
    lines = []
seen = [json.loads(l) for l in lines if l.strip()]
seen = [r for r in seen if r["t_start"] >= since and vol in r["path"].split("/")]
for r in seen:
    print("  the manager had the cluster tool on %s revoke %s's image %.1f s after %s: %s" %
          (r["node"], name, (r["t_end"] - since) / 1e9, event, r["result"]))
if not seen:
    print("  the cluster tool logged no revocation of %s's image" % name)
EOF
}
# holder VOLUME: the node whose path of the volume is active/optimized, or "none".
holder() {
  local i
  for i in 1 2 3; do
    if ao "$1" "${IND[$i]}"; then
      echo "n$i"
      return
    fi
  done
  echo none
}
# ao VOLUME NODE: the volume's active/optimized path is on that node.
ao() {
  tool vol-list --attached --id "$TG" | python3 -c '
import json, sys
vol, ind = sys.argv[1], sys.argv[2]
for v in json.load(sys.stdin):
    if v["VolumeID"] == vol:
        sys.exit(0 if v["TPGS"].get("orvane_tpg_" + ind, {}).get("AccessState") == 0 else 1)
sys.exit(1)' "$1" "$2"
}
# synced: every live node of the group reports "synced".
synced() {
  tool tg-status --id "$TG" | python3 -c '
import json, sys
live = sys.argv[1:]
nodes = [n for n in json.load(sys.stdin).get("Nodes") or [] if n["NodeId"] in live]
sys.exit(0 if len(nodes) == len(live) and all(n["NodeState"] == "synced" for n in nodes) else 1)' "$@"
}
ind() { tool tg-status --id "$TG" | json "[n['Ind'] for n in j['Nodes'] if n['NodeId'] == '$1'][0]"; }
# moved SINCE VOLUME NODE HEARTBEAT: prints when a path move took place, each time read from the
# event itself rather than from the demo's polling: the metadata service's time of every change
# it applied (its history) and the emulated kernel target's time of every write it took (its
# command log); all three clocks are this machine's. HEARTBEAT is what n2's heartbeat key did
# ("expired" or "written"). Fails while an event has not happened yet.
moved() {
  local since="$1" vol="$2" n="$3" hb="$4" i="${3#n}"
  "$CTL" --control "$DIR/mds.sock" '{"cmd":"history","prefix":"/","since":0}' >"$DIR/history.json"
  "$CTL" --control "$RUN/$n/scst/ctl.sock" '{"cmd":"log"}' >"$DIR/kernel-$n.json"
  python3 - "$DIR/history.json" "$DIR/kernel-$n.json" "$since" "$vol" "$n" "${IND[$i]}" \
    "${ID[2]}" "$hb" <<'EOF'
import json, sys
history, kernel = json.load(open(sys.argv[1]))["changes"], json.load(open(sys.argv[2]))["log"]
since, vol, node, ind, n2, hb = int(sys.argv[3]), sys.argv[4], sys.argv[5], sys.argv[6], sys.argv[7], sys.argv[8]
tpg = "orvane_tpg_" + ind
def ao(c):
    v = json.loads(c["value"]) if c["value"] else {}
    return (v.get("TPGS") or {}).get(tpg, {}).get("AccessState") == 0
beat = [c["time_ns"] for c in history
        if c["time_ns"] >= since and c["key"].startswith("/ha/orvane-target-monitor/%s/" % n2)
        and c["flags"] == {"expired": 5, "written": 0}[hb]]
stored = [c["time_ns"] for c in history
          if c["time_ns"] >= since and c["key"] == "/tcm/vols/" + vol and ao(c)]
applied = [e["t"] for e in kernel
           if e["t"] >= since and e["errno"] == 0 and e["text"].strip() == "active"
           and e["path"] == "device_groups/%s/target_groups/%s/state" % (vol, tpg)]
if not (beat and stored and applied):
    sys.exit(1)
at = lambda t: "%4.1f s" % ((t - since) / 1e9)
print("    %s  n2's heartbeat key %s (the metadata service's history)" % (at(beat[0]), hb))
print("    %s  the new path stored, %s active/optimized (the metadata service's history)" %
      (at(stored[0]), node))
print("    %s  %s's kernel target set its port group active (the emulated kernel's command log)" %
      (at(applied[0]), node))
EOF
}
IND=()
for i in 1 2 3; do IND[$i]="$(ind "${ID[$i]}")"; done
for i in 1 2 3; do wait_until "demo-$i on n$i" ao "${VOL[$i]}" "${IND[$i]}"; done
wait_until "the monitors to apply the group" synced "${ID[1]}" "${ID[2]}" "${ID[3]}"
echo
echo "> the manager puts each volume's active path on its preferred node"
show

echo
echo "> power loss of n2, which holds the active path of demo-2"
CUT="$(now)"
"$NB" kill --dir "$DIR" --node n2
away() { ! ao "${VOL[2]}" "${IND[2]}" && { ao "${VOL[2]}" "${IND[1]}" || ao "${VOL[2]}" "${IND[3]}"; }; }
wait_until "the failover of demo-2" away
TO="$(holder "${VOL[2]}")"
wait_until "the failover of demo-2 to reach $TO's kernel" moved "$CUT" "${VOL[2]}" "$TO" expired
echo "  failover: demo-2's active path is on $TO; after the power cut ($(clock "$CUT") UTC):"
moved "$CUT" "${VOL[2]}" "$TO" expired
echo "  (n2's heartbeat key lives 2 s, then the manager waits 1 s of down-grace period)"
revocations "$CUT" "${VOL[2]}" demo-2 "the power cut"
for i in 1 3; do wait_until "demo-$i on n$i" ao "${VOL[$i]}" "${IND[$i]}"; done
wait_until "the live monitors to apply it" synced "${ID[1]}" "${ID[3]}"
show n2

echo
echo "> n2 comes back (an empty kernel target); after the up-grace period the path moves back"
BACK="$(now)"
"$NB" restart --dir "$DIR" --node n2
start_monitor n2
wait_until "the failback of demo-2" ao "${VOL[2]}" "${IND[2]}"
wait_until "the failback of demo-2 to reach n2's kernel" moved "$BACK" "${VOL[2]}" n2 written
echo "  failback: demo-2's active path is on $(holder "${VOL[2]}") again; after n2's return began" \
  "($(clock "$BACK") UTC: its new box, then its monitor):"
moved "$BACK" "${VOL[2]}" n2 written
echo "  (n2 counts as up at its first heartbeat and as stable 3 s later, the up-grace period)"
revocations "$BACK" "${VOL[2]}" demo-2 "n2's return"
for i in 1 3; do wait_until "demo-$i on n$i" ao "${VOL[$i]}" "${IND[$i]}"; done
wait_until "the monitors to apply it" synced "${ID[1]}" "${ID[2]}" "${ID[3]}"
show

echo
echo "> clean up: volumes detached and deleted, group and account deleted, boxes destroyed"
# LUN 0 goes last.
for i in 3 2 1; do
  tool tg-detach --id "$TG" --volume "${VOL[$i]}"
  tool vol-delete --id "${VOL[$i]}"
done
tool tg-stop --id "$TG"
tool tg-delete --id "$TG"
tool account-delete --user demo
echo "  left in the store under /tcm/tg/: $(tool tg-list)"

echo
echo "> the daemons stop (SIGTERM, as their units would)"
stop_daemons
echo "  every monitor and the manager ended"

# The logs of every node, the clean-up's included: what an operator reads must hold no error
# where nothing went wrong. An error-level line passes only when the run caused it on purpose;
# each entry of EXPECTED is a text of such a line and the reason, and so far the power cut
# causes none. The logs outlive the boxes in $KEPT, copied once the daemons have ended.
EXPECTED=()
keep_node_logs
echo
echo "> the logs of n1, n2 and n3 (daemons and tool, and the daemons' standard error), checked for" \
  "error-level lines"
LOGS_OK=1
# Each kept daemon log ends with the last line its daemon wrote (the node's own file, read now
# that the daemon has ended), and the daemon ended as a stop ends it.
kept_last() {
  local name="orvane-target-$2.log" kept last
  kept="$(tail -n 1 "$KEPT/$1/$name" 2>/dev/null || true)"
  last="$(tail -n 1 "$RUN/$1/root/var/log/orvane/$name" 2>/dev/null || true)"
  if [ -z "$last" ] || [ "$kept" != "$last" ]; then
    echo "  demo: the kept $1 $name ends with: $kept; its daemon's last line: $last"
    return 1
  fi
  if ! grep -q 'msg="Exited with code 0"' "$KEPT/$1/$name"; then
    echo "  demo: the kept $1 $name has no \"Exited with code 0\""
    return 1
  fi
}
for n in "${NODES[@]}"; do kept_last "$n" monitor || LOGS_OK=0; done
kept_last n1 manager || LOGS_OK=0
[ "$LOGS_OK" = 0 ] || echo "  each kept monitor and manager log ends with its daemon's last line"
python3 - "$KEPT" "${NODES[@]}" -- "${EXPECTED[@]}" <<'EOF' || LOGS_OK=0
import os, re, sys
kept = sys.argv[1]
cut = sys.argv.index("--")
nodes, pairs = sys.argv[2:cut], sys.argv[cut + 1:]
expected = list(zip(pairs[0::2], pairs[1::2]))  # (text, reason)
bad = re.compile(r'(^|\s)level=(error|fatal|panic)(\s|$)')
msg = re.compile(r'msg=("(?:[^"\\]|\\.)*"|\S*)')
files = lines = unexplained = 0
for n in nodes:
    for name in sorted(os.listdir(os.path.join(kept, n))):
        if not (name.endswith(".log") or name.endswith(".out")):
            continue
        files += 1
        for line in open(os.path.join(kept, n, name), errors="replace"):
            lines += 1
            if not bad.search(line):
                continue
            m = msg.search(line)
            text = m.group(1) if m else line.strip()
            if text.startswith('"'):
                text = text[1:-1].encode().decode("unicode_escape")
            why = [r for t, r in expected if t in text]
            if why:
                print("  %s %s: %s (expected: %s)" % (n, name, text, why[0]))
            else:
                unexplained += 1
                print("  %s %s: %s (NOT EXPECTED)" % (n, name, text))
if unexplained:
    print("  demo: %d error-level lines the run did not cause on purpose; the logs are in %s" %
          (unexplained, kept))
    sys.exit(1)
print("  no error-level line the run did not cause on purpose (%d lines of %d files; kept in %s)" %
      (lines, files, kept))
EOF
"$NB" destroy --dir "$DIR"
echo "destroyed"
[ "$LOGS_OK" = 1 ] || exit 1
