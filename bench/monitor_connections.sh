#!/usr/bin/env bash
# A monitor in one node box, no groups: its threads and resident memory at rest, with 1,000 idle
# connections, and after a ping on each (as root):
#   BUILD=build/rel bench/monitor_connections.sh
set -euo pipefail
BUILD=${BUILD:-build/rel}
NB="$BUILD/standin/nodebox/standin-nodebox"
DIR="$(mktemp -d)"
trap '"$NB" destroy --dir "$DIR" 2>/dev/null || true; rm -rf "$DIR"' EXIT
box() { local n="$1"; shift; "$NB" exec --dir "$DIR" --node "$n" -- "$@"; }
RUN="$("$NB" create --dir "$DIR" --nodes 1 | sed -n 's/^ready //p')"
KEY="$(od -An -tx1 -N32 /dev/urandom | tr -d ' \n')"
box n1 sh -c 'cat >/etc/orvane/iscsi/config.json' <<EOF
{"ClusterName": "c1", "VolumesRoot": "vols", "Subsystem": "SCST", "RedirectPortal": "127.0.0.11:3260", "ChapSealingKey": "$KEY"}
EOF
box n1 mkdir -p "$RUN/mnt/c1/vols"
box n1 sh -c 'orvane-target-monitor >/var/log/orvane/monitor.out 2>&1 </dev/null &'
for _ in $(seq 100); do box n1 test -s /run/orvane-target/.monitor_port && break; sleep 0.2; done
box n1 test -s /run/orvane-target/.monitor_port || { echo "the monitor did not start" >&2; exit 1; }
box n1 python3 - <<'PY'
import re, resource, socket, subprocess, time
port = open('/run/orvane-target/.monitor_port').read().split(':')[-1].strip()
addr = open('/etc/orvane/clusters/c1/local_ip').read().strip()
pid = subprocess.check_output(['pidof', 'orvane-target-monitor']).split()[0].decode()
def st():
    s = open('/proc/%s/status' % pid).read()
    return int(re.search(r'Threads:\s+(\d+)', s).group(1)), int(re.search(r'VmRSS:\s+(\d+)', s).group(1))
time.sleep(2)  # its start's threads settle
print('at rest: threads %d, rss %d KiB' % st())
resource.setrlimit(resource.RLIMIT_NOFILE, (4096, 4096))
conns = []
for i in range(1000):
    c = socket.create_connection((addr, int(port)))
    conns.append(c)
time.sleep(3)
print('1000 idle: threads %d, rss %d KiB' % st())
# One ping on each, the connection kept: the serving threads it takes.
for c in conns:
    c.sendall(b'GET / HTTP/1.1\r\nHost: x\r\n\r\n')
for c in conns:
    c.recv(65536)
time.sleep(2)
print('1000 after a ping each: threads %d, rss %d KiB' % st())
PY
