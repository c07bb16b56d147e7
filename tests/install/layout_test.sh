#!/usr/bin/env bash
# `cmake --install` into a staging directory gives the device's layout: the programs, the
# pictures in kv610ui's working directory, the device scripts and settings, the start-up files
# filled in with the install prefix, and an installer's settings kept across a reinstall; with
# the MQTT bridge (BRIDGE 1) its program and files too, all in the install component "mqtt".
#   layout_test.sh CMAKE BUILD-DIR SOURCE-DIR BRIDGE
set -uo pipefail
cmake=$1 build=$2 src=$3 bridge=${4:-0}

stage=$(mktemp -d "${TMPDIR:-/tmp}/doorstation-stage.XXXXXX") || exit 1
trap 'rm -rf "$stage"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
install_into() {
  if ! DESTDIR=$1 "$cmake" --install "$build" --prefix /usr >"$stage.log" 2>&1; then
    cat "$stage.log"
    rm -f "$stage.log"
    echo "FAIL: cmake --install"
    exit 1
  fi
  rm -f "$stage.log"
}

root=$stage/root
install_into "$root"

# The programs.
for f in usr/bin/rfidd usr/bin/kv610ui usr/libexec/doorstation/run-logged; do
  if [ ! -f "$root/$f" ] || [ ! -x "$root/$f" ]; then fail "$f missing or not executable"; fi
done

# The 24 pictures, by the names kv610ui loads, in res/ of its working directory.
expected=$(printf '%s.jpg\n' logo main 0 1 2 3 4 5 6 7 8 9 _ status_idle status_ring \
  status_incall status_noanswer status_ready status_idle_floor1 status_idle_floor2 \
  status_idle_dash number floor dash | sort)
actual=$(cd "$root/usr/share/kv610ui/res" 2>/dev/null && find . -type f | sed 's|^\./||' | sort)
[ "$actual" = "$expected" ] || fail "pictures in /usr/share/kv610ui/res: got [$actual]"
for f in "$root"/usr/share/kv610ui/res/*.jpg; do
  cmp -s "$f" "$src/res/${f##*/}" || fail "${f##*/} differs from res/"
done

# The device scripts: the ones the programs call by name, and every script of device/sbin,
# executable under the fixed path.
sbin=$root/mnt/nand1-2/tormel/sbin
for s in CheckCard.sh RFIDControl.sh rfid_short.sh relay.sh default.sh; do
  [ -f "$sbin/$s" ] || fail "$s missing from /mnt/nand1-2/tormel/sbin"
done
for s in "$src"/device/sbin/*.sh; do
  n=${s##*/}
  [ -x "$sbin/$n" ] || fail "$n not installed executable"
  cmp -s "$s" "$sbin/$n" || fail "$n differs from device/sbin"
done

# The factory defaults, the live settings (never the card table), the panel's layout.
if [ -d "$src/device/conf/defaults" ]; then
  while read -r f; do
    cmp -s "$src/device/conf/defaults/$f" "$root/mnt/nand1-2/tormel/conf/defaults/$f" ||
      fail "conf/defaults/$f not installed"
  done < <(cd "$src/device/conf/defaults" && find . -type f)
fi
[ -e "$root/mnt/nand1-2/tormel/conf/rfid_auth" ] && fail "a card table was installed"
cmp -s "$src/device/conf/kv610.conf" "$root/mnt/sdcard/mg/kv610.conf" ||
  fail "/mnt/sdcard/mg/kv610.conf is not device/conf/kv610.conf"

# Start-up files: present, every placeholder filled in, naming what was installed.
for f in etc/init.d/S50rfidd etc/init.d/S60kv610ui; do
  [ -x "$root/$f" ] || fail "$f missing or not executable"
done
for f in etc/default/rfidd etc/default/kv610ui usr/lib/systemd/system/rfidd@.service \
  usr/lib/systemd/system/kv610ui.service usr/share/doorstation/inittab.doorstation \
  usr/share/doorstation/doorstation.nft; do
  [ -f "$root/$f" ] || fail "$f missing"
done
if grep -l '@DOORSTATION_[A-Z]*@' -r "$root/etc" "$root/usr/lib/systemd" "$root/usr/share/doorstation"; then
  fail "placeholders left in the start-up files above"
fi
units=$root/usr/lib/systemd/system
grep -qx 'ExecStart=/usr/bin/rfidd /dev/%I' "$units/rfidd@.service" || fail "rfidd@.service ExecStart"
grep -qx 'Restart=always' "$units/rfidd@.service" || fail "rfidd@.service does not restart"
grep -qx 'WorkingDirectory=/usr/share/kv610ui' "$units/kv610ui.service" || fail "kv610ui.service directory"
grep -qx 'Restart=always' "$units/kv610ui.service" || fail "kv610ui.service does not restart"
grep -q '^DAEMON=/usr/bin/rfidd$' "$root/etc/init.d/S50rfidd" || fail "S50rfidd names another rfidd"
grep -q '^PANEL_DIR=/usr/share/kv610ui$' "$root/etc/init.d/S60kv610ui" || fail "S60kv610ui directory"
grep -q '^::respawn:/usr/libexec/doorstation/run-logged .* /usr/bin/rfidd ' \
  "$root/usr/share/doorstation/inittab.doorstation" || fail "inittab line for rfidd"

# The bridge: its program, settings only root may read or change (they may name a password
# file), its start-up files, the broker's ACL.
if [ "$bridge" = 1 ]; then
  [ -x "$root/usr/bin/doorstation-mqtt" ] || fail "usr/bin/doorstation-mqtt missing or not executable"
  [ -x "$root/etc/init.d/S70doorstation-mqtt" ] || fail "S70doorstation-mqtt missing or not executable"
  for f in etc/doorstation-mqtt.conf etc/default/doorstation-mqtt \
    usr/lib/systemd/system/doorstation-mqtt.service usr/share/doorstation/doorstation.acl; do
    [ -f "$root/$f" ] || fail "$f missing"
  done
  [ "$(stat -c %a "$root/etc/doorstation-mqtt.conf")" = 640 ] || fail "/etc/doorstation-mqtt.conf is not 0640"
  cmp -s "$src/packaging/common/doorstation-mqtt.conf" "$root/etc/doorstation-mqtt.conf" ||
    fail "/etc/doorstation-mqtt.conf is not packaging/common/doorstation-mqtt.conf"
  grep -q '^DAEMON=/usr/bin/doorstation-mqtt$' "$root/etc/init.d/S70doorstation-mqtt" ||
    fail "S70doorstation-mqtt names another bridge"
  grep -qx 'DOORSTATION_MQTT_CONFIG=/etc/doorstation-mqtt.conf' "$root/etc/default/doorstation-mqtt" ||
    fail "/etc/default/doorstation-mqtt does not name /etc/doorstation-mqtt.conf"
  unit=$units/doorstation-mqtt.service
  grep -qx 'ExecStart=/usr/bin/doorstation-mqtt --config /etc/doorstation-mqtt.conf' "$unit" ||
    fail "doorstation-mqtt.service ExecStart"
  grep -qx 'Restart=always' "$unit" || fail "doorstation-mqtt.service does not restart"
  grep -qx 'StateDirectory=doorstation-mqtt' "$unit" || fail "doorstation-mqtt.service has no state directory"
  # Every option of the bridge's help has its line, commented out or set, in the example. The
  # build tree's program says the same help and, in a cross build, finds its libraries under
  # the emulator (TARGET_EMULATOR), which the installed one would not.
  # shellcheck disable=SC2086 # the emulator is a command with its words
  options=$(${TARGET_EMULATOR:-} "$build/bridge/doorstation-mqtt" --help |
    sed -n '/^OPTIONS/,/^[A-Z]/s/^ *--\([a-z-]*\).*/\1/p')
  [ -n "$options" ] || fail "no options in doorstation-mqtt --help"
  for o in $options; do
    case $o in config | help) continue ;; esac
    grep -q "^#\{0,1\}${o}[ =]" "$root/etc/doorstation-mqtt.conf" || fail "no '$o' line in the example settings"
  done
  # Only the desk station is set: the broker stays the installer's to set.
  active=$(grep -v '^[[:space:]]*\(#\|$\)' "$root/etc/doorstation-mqtt.conf")
  [ "$active" = "station door=127.0.0.1" ] || fail "example settings set more than the desk station: [$active]"
  # No respawn line: init would start the bridge every 2 s while it is not configured.
  grep -q '^::respawn:.*doorstation-mqtt' "$root/usr/share/doorstation/inittab.doorstation" &&
    fail "inittab line for the bridge"
fi

# A reinstall keeps what an installer set, and still updates the programs' own files.
echo "NUMBER=4" >"$root/mnt/sdcard/mg/kv610.conf"
echo "RFIDD_SERIAL=/dev/ttyUSB0" >"$root/etc/default/rfidd"
if [ "$bridge" = 1 ]; then
  echo "broker mqtt://broker.example" >"$root/etc/doorstation-mqtt.conf"
  echo "DOORSTATION_MQTT_CONFIG=/etc/mqtt.conf" >"$root/etc/default/doorstation-mqtt"
fi
echo "changed" >"$root/etc/init.d/S50rfidd"
# (install copies a file whose time differs from its source by more than a second)
touch -d 2001-01-01 "$root/etc/init.d/S50rfidd"
install_into "$root"
[ "$(cat "$root/mnt/sdcard/mg/kv610.conf")" = "NUMBER=4" ] || fail "reinstall replaced kv610.conf"
[ "$(cat "$root/etc/default/rfidd")" = "RFIDD_SERIAL=/dev/ttyUSB0" ] || fail "reinstall replaced /etc/default/rfidd"
grep -q '^DAEMON=' "$root/etc/init.d/S50rfidd" || fail "reinstall did not restore S50rfidd"
if [ "$bridge" = 1 ]; then
  [ "$(cat "$root/etc/doorstation-mqtt.conf")" = "broker mqtt://broker.example" ] ||
    fail "reinstall replaced /etc/doorstation-mqtt.conf"
  [ "$(cat "$root/etc/default/doorstation-mqtt")" = "DOORSTATION_MQTT_CONFIG=/etc/mqtt.conf" ] ||
    fail "reinstall replaced /etc/default/doorstation-mqtt"
fi

# Another prefix moves everything that follows it, start-up files included.
other=$stage/other
DESTDIR=$other "$cmake" --install "$build" --prefix /opt/ds >/dev/null 2>&1 || fail "install to /opt/ds"
[ -x "$other/opt/ds/bin/rfidd" ] || fail "--prefix /opt/ds: no /opt/ds/bin/rfidd"
grep -q '^DAEMON=/opt/ds/bin/rfidd$' "$other/etc/init.d/S50rfidd" || fail "--prefix /opt/ds: S50rfidd"
grep -qx 'WorkingDirectory=/opt/ds/share/kv610ui' "$other/opt/ds/lib/systemd/system/kv610ui.service" ||
  fail "--prefix /opt/ds: kv610ui.service"
if [ "$bridge" = 1 ]; then
  grep -q '^DAEMON=/opt/ds/bin/doorstation-mqtt$' "$other/etc/init.d/S70doorstation-mqtt" ||
    fail "--prefix /opt/ds: S70doorstation-mqtt"
  grep -q '^ExecStart=/opt/ds/bin/doorstation-mqtt ' "$other/opt/ds/lib/systemd/system/doorstation-mqtt.service" ||
    fail "--prefix /opt/ds: doorstation-mqtt.service"
fi

# The component Unspecified is the station without the bridge (what the emulated board
# installs): not one of the bridge's files, everything else as before.
if [ "$bridge" = 1 ]; then
  plain=$stage/plain
  DESTDIR=$plain "$cmake" --install "$build" --prefix /usr --component Unspecified >/dev/null 2>&1 ||
    fail "install of the component Unspecified"
  left=$(cd "$plain" && find . -name '*doorstation-mqtt*' -o -name doorstation.acl)
  [ -z "$left" ] || fail "the component Unspecified has the bridge's files: $left"
  if [ ! -x "$plain/usr/bin/rfidd" ] || [ ! -x "$plain/etc/init.d/S50rfidd" ]; then
    fail "the component Unspecified lacks the station's own files"
  fi
fi

# The shell scripts pass shellcheck (POSIX sh: they run under BusyBox ash).
if command -v shellcheck >/dev/null; then
  scripts=("$root/etc/init.d/S50rfidd" "$root/etc/init.d/S60kv610ui"
    "$root/usr/libexec/doorstation/run-logged")
  [ "$bridge" = 1 ] && scripts+=("$root/etc/init.d/S70doorstation-mqtt")
  shellcheck "${scripts[@]}" || fail "shellcheck"
else
  echo "SKIP: shellcheck is not installed"
fi

# The units pass systemd-analyze verify, against a root that has the system's own units.
if command -v systemd-analyze >/dev/null && [ -d /lib/systemd/system ]; then
  vroot=$stage/vroot
  mkdir -p "$vroot/usr/lib/systemd"
  cp -r /lib/systemd/system "$vroot/usr/lib/systemd/"
  cp -r "$root/." "$vroot/"
  # Warnings, such as an unknown setting, do not change the exit status: any output fails.
  verify=("$vroot/usr/lib/systemd/system/rfidd@ttyS0.service"
    "$vroot/usr/lib/systemd/system/kv610ui.service")
  [ "$bridge" = 1 ] && verify+=("$vroot/usr/lib/systemd/system/doorstation-mqtt.service")
  out=$(systemd-analyze verify --man=no --root="$vroot" "${verify[@]}" 2>&1)
  rc=$?
  if [ $rc -ne 0 ] || [ -n "$out" ]; then
    echo "$out"
    fail "systemd-analyze verify"
  fi
else
  echo "SKIP: systemd-analyze is not available"
fi

if [ $failures -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "install layout: all checks passed"
