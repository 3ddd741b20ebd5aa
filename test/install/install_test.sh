#!/usr/bin/env bash
# Installs a built tree under a temporary prefix and checks what lands there; then configures
# the project with the maker's storage libraries, once where they are missing (configuring must
# stop and say so) and once over stand-in files of those names (the programs must link them and
# not the stand-in library).
#   install_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
BUILD="$1"
SRC="$2"
TMP="$(mktemp -d)"
trap 'rm -rf "$TMP"' EXIT
fail() {
  echo "install_test: $*" >&2
  exit 1
}

ROOT="$TMP/root/usr"
cmake --install "$BUILD" --prefix "$ROOT" >"$TMP/install.log" || {
  cat "$TMP/install.log"
  fail "cmake --install failed"
}

# The three programs and nothing else: no stand-in program.
PROGRAMS="orvane-target orvane-target-manager orvane-target-monitor"
[ "$(ls "$ROOT/bin" | sort | tr '\n' ' ')" = "$PROGRAMS " ] ||
  fail "bin/ holds: $(ls "$ROOT/bin" | tr '\n' ' ')"
for p in $PROGRAMS; do
  [ -x "$ROOT/bin/$p" ] || fail "$p is not executable"
done
# In a shared build the programs' libraries come along; of the stand-ins only the storage
# library they link in place of the maker's.
for f in $(find "$TMP/root" -type f | sed "s|^$ROOT/||"); do
  case "$f" in
    bin/* | lib/systemd/system/orvane-target-manager.service) ;;
    lib/systemd/system/orvane-target-monitor.service) ;;
    lib/orvane-target/libstandin_dwex.so | lib/orvane-target/libstandin_transport.so) ;;
    lib/orvane-target/libstandin*) fail "a stand-in library is installed: $f" ;;
    lib/orvane-target/lib*.so) ;;
    *) fail "unexpected file $f" ;;
  esac
done

# The installed programs run from there (their libraries found): an argument gets the usage.
for p in orvane-target-manager orvane-target-monitor; do
  set +e
  out="$("$ROOT/bin/$p" --help 2>&1)"
  status=$?
  set -e
  [ "$status" -eq 2 ] || fail "$p --help: status $status: $out"
  usage="usage: $p (no arguments: it reads /etc/orvane/host_id and /etc/orvane/iscsi/config.json)"
  [ "$out" = "$usage" ] ||
    fail "$p --help: $out"
done
# The tool's usage, asked for, reads neither the host id nor the configuration.
set +e
out="$("$ROOT/bin/orvane-target" --help 2>&1)"
status=$?
set -e
[ "$status" -eq 0 ] || fail "orvane-target --help: status $status: $out"
[ "${out%%$'\n'*}" = "usage: orvane-target <command> [options]" ] ||
  fail "orvane-target --help: $out"

# The units start what was installed, restart on failure but not for the statuses that only a
# fixed configuration file cures (missing: 18, unreadable: 16; 255 is also an unreachable
# cluster, 1 also a port in use, 2 also a broken invariant), and keep the monitor's run
# directory.
UNITS="$ROOT/lib/systemd/system"
for d in manager monitor; do
  u="$UNITS/orvane-target-$d.service"
  grep -qx "ExecStart=$ROOT/bin/orvane-target-$d" "$u" || fail "$u: $(grep ExecStart "$u")"
  grep -qx "Restart=on-failure" "$u" || fail "$u: no restart on failure"
  [ "$(grep '^RestartPreventExitStatus=' "$u")" = "RestartPreventExitStatus=16 18" ] ||
    fail "$u: restart prevented for: $(grep '^RestartPreventExitStatus=' "$u")"
  grep -qx "After=network-online.target remote-fs.target" "$u" || fail "$u: not after the network"
done
if grep -q '^RuntimeDirectory=' "$UNITS/orvane-target-monitor.service" &&
  ! grep -qx 'RuntimeDirectoryPreserve=yes' "$UNITS/orvane-target-monitor.service"; then
  fail "systemd would delete the monitor's run directory (its applied-state cache) at every stop"
fi
if command -v systemd-analyze >/dev/null; then
  systemd-analyze verify "$UNITS/orvane-target-manager.service" \
    "$UNITS/orvane-target-monitor.service" >"$TMP/verify.log" 2>&1 || {
    cat "$TMP/verify.log"
    fail "systemd-analyze verify failed"
  }
fi

# The maker's libraries: missing, configuring stops with a message that says what to do.
set +e
cmake -S "$SRC" -B "$TMP/maker-missing" -G Ninja -DORV_MAKER_LIBS=ON \
  -DORV_MAKER_LIBS_DIR="$TMP/nowhere" >"$TMP/missing.log" 2>&1
status=$?
set -e
[ "$status" -ne 0 ] || fail "configuring without the maker's libraries succeeded"
# CMake wraps the message: compared with its lines joined.
message="$(tr -s ' \n' '  ' <"$TMP/missing.log")"
case "$message" in
  *"libdwex_io.so.1 is not found"*"Point -DORV_MAKER_LIBS_DIR=<dir> at the directory"*) ;;
  *)
    cat "$TMP/missing.log"
    fail "no clear message for the missing libraries"
    ;;
esac

# Present (files of those names stand in for them: only the link lines are looked at).
LIBS="$TMP/maker-libs"
mkdir -p "$LIBS"
for l in libdwex_io.so.1 libdwex_rpc.so.1 libkeldis_auth.so.1; do : >"$LIBS/$l"; done
cmake -S "$SRC" -B "$TMP/maker" -G Ninja -DORV_MAKER_LIBS=ON -DORV_MAKER_LIBS_DIR="$LIBS" \
  >"$TMP/maker.log" 2>&1 || {
  cat "$TMP/maker.log"
  fail "configuring with the maker's libraries failed"
}
# Each program's link line names the three libraries and not the stand-in.
python3 - "$TMP/maker/build.ninja" "$LIBS" <<'PY'
import re, sys
text, libs = open(sys.argv[1]).read(), sys.argv[2]
for prog in ("orvane-target", "orvane-target-manager", "orvane-target-monitor"):
    m = re.search(r"^build cmd/%s/%s: .*?\n((?:  .*\n)*)" % (prog, prog), text, re.M)
    if not m:
        sys.exit("no link step for %s" % prog)
    link = [l for l in m.group(1).splitlines() if l.strip().startswith("LINK_LIBRARIES")]
    line = link[0] if link else ""
    for l in ("libdwex_io.so.1", "libdwex_rpc.so.1", "libkeldis_auth.so.1"):
        if "%s/%s" % (libs, l) not in line:
            sys.exit("%s does not link %s: %s" % (prog, l, line))
    if "standin" in line:
        sys.exit("%s links a stand-in: %s" % (prog, line))
PY
# The default build of that tree is the programs and their libraries: no stand-in, test or
# benchmark in it.
all="$(grep -E '^build all: phony ' "$TMP/maker/build.ninja")"
case "$all" in
  *standin* | *_test* | *bench*) fail "the default build holds more than the programs: $all" ;;
esac
echo "install_test: ok"
