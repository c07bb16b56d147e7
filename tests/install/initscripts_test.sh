#!/usr/bin/env bash
# The installed SysV init scripts and run-logged, run for real: the staged device tree is laid
# over /usr, /etc/default and /mnt in private mount, network and pid namespaces, so the scripts
# run on their own paths and every process they start ends with the test. Each shell in turn:
# dash with the host's tools, and BusyBox ash with BusyBox's applets, as on the device.
#   initscripts_test.sh CMAKE BUILD-DIR
# Exit status 77: the namespaces or the overlay cannot be made here.
set -uo pipefail

if [ "${DOORSTATION_INIT_NS-}" != 1 ]; then
  cmake=$1 build=$2
  stage=$(mktemp -d "${TMPDIR:-/tmp}/doorstation-init.XXXXXX") || exit 1
  trap 'rm -rf "$stage"' EXIT
  if ! DESTDIR=$stage/root "$cmake" --install "$build" --prefix /usr >"$stage/install.log" 2>&1; then
    cat "$stage/install.log"
    echo "FAIL: cmake --install"
    exit 1
  fi
  ns=(--mount --net --pid --fork --mount-proc)
  [ "$(id -u)" -eq 0 ] || ns+=(--map-root-user)
  if ! unshare "${ns[@]}" true 2>/dev/null; then
    echo "SKIP: cannot make namespaces here"
    exit 77
  fi
  DOORSTATION_INIT_NS=1 unshare "${ns[@]}" bash "$0" "$stage"
  exit $?
fi

# Inside the namespaces.
stage=$1
root=$stage/root
if ! mount -t overlay overlay -o "lowerdir=$root/usr/bin:/usr/bin" /usr/bin 2>/dev/null ||
  ! mount -t overlay overlay -o "lowerdir=$root/usr/libexec:/usr/libexec" /usr/libexec 2>/dev/null ||
  ! mount -t overlay overlay -o "lowerdir=$root/usr/share:/usr/share" /usr/share 2>/dev/null; then
  echo "SKIP: cannot lay an overlay over /usr here"
  exit 77
fi
mount -t tmpfs tmpfs /etc/default
mount -t tmpfs tmpfs /mnt
cp -r "$root/mnt/." /mnt/
# The stage stays reachable under /run once /tmp is private (the panel's socket lives there).
mount -t tmpfs tmpfs /run
mkdir /run/stage
mount --bind "$stage" /run/stage
stage=/run/stage
root=$stage/root
mount -t tmpfs tmpfs /tmp
[ -d /var/run ] || ln -s /run /var/run
# The bridge's journal goes to /var/lib/doorstation-mqtt: this namespace's own.
mount -t tmpfs tmpfs /var/lib
ip link set lo up

failures=0
fail() {
  echo "FAIL ($shell_name): $*"
  failures=$((failures + 1))
}

# A logger that writes "<tag>: <line>" into a file, so that what run-logged passes on is seen.
tools=$stage/tools
mkdir -p "$tools"
cat >"$tools/logger" <<'EOF'
#!/bin/sh
[ "$1" = -t ] || exit 2
while IFS= read -r line; do printf '%s: %s\n' "$2" "$line" >>/run/test.syslog; done
EOF
chmod +x "$tools/logger"

# The retained message of a topic on this namespace's broker (empty when there is none).
retained() {
  timeout 5 mosquitto_sub -h 127.0.0.1 -p 1883 -t "$1" -C 1 -W 2 --retained-only 2>/dev/null
}

station_online() { [ "$(retained doorstation/door/status)" = online ]; }

# Waits up to about 5 s for a command to succeed.
eventually() {
  local _
  for _ in $(seq 50); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

# The clock reply of rfidd on port 1888: 19 bytes beginning 7e 11.
clock_answers() {
  local reply
  reply=$(timeout 3 bash -c 'exec 3<>/dev/tcp/127.0.0.1/1888 &&
    printf "\x7e\x04\x01\x24\x00\x00" >&3 && head -c 19 <&3 | od -An -tx1' 2>/dev/null |
    tr -s ' \n' '  ')
  [[ $reply == " 7e 11 00 03 01 "* ]]
}

pid_of() { cat "/run/$1.pid" 2>/dev/null; }
exe_of() { [ -n "$1" ] && readlink "/proc/$1/exe" 2>/dev/null; }
# Live processes running the program (zombies have no exe).
count_running() {
  local n=0 p
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/exe" 2>/dev/null)" = "$1" ] && n=$((n + 1))
  done
  echo $n
}

run_suite() {
  local s50=("$shell" "$root/etc/init.d/S50rfidd") s60=("$shell" "$root/etc/init.d/S60kv610ui")
  local out rc pid pid2 other

  printf 'RFIDD_SERIAL=/dev/ptmx\n' >/etc/default/rfidd
  rm -f /run/test.syslog

  "${s50[@]}" status >/dev/null
  [ $? -eq 3 ] || fail "status before start is not 3"

  # start: the daemon runs under its pid file, serves the port, logs through run-logged.
  out=$("${s50[@]}" start 2>&1) || fail "start failed: $out"
  pid=$(pid_of rfidd)
  [ "$(exe_of "$pid")" = /usr/bin/rfidd ] || fail "pid file ($pid) does not name rfidd"
  eventually clock_answers || fail "port 1888 does not answer after start"
  eventually grep -q '^rfidd: Socket created$' /run/test.syslog || fail "no 'rfidd: Socket created' in the log"
  out=$("${s50[@]}" status) || fail "status while running: $out"

  # start again: no second daemon.
  "${s50[@]}" start >/dev/null || fail "second start failed"
  [ "$(pid_of rfidd)" = "$pid" ] || fail "second start replaced the daemon"
  [ "$(count_running /usr/bin/rfidd)" = 1 ] || fail "second start made another rfidd"

  # restart: a new daemon, the old one gone.
  "${s50[@]}" restart >/dev/null || fail "restart failed"
  pid2=$(pid_of rfidd)
  if [ "$pid2" = "$pid" ] || [ "$(exe_of "$pid2")" != /usr/bin/rfidd ]; then
    fail "restart did not start a new rfidd"
  fi
  [ -z "$(exe_of "$pid")" ] || fail "restart left the old rfidd running"
  eventually clock_answers || fail "port 1888 does not answer after restart"

  # stop: gone, pid file removed; stopping again is no error.
  "${s50[@]}" stop >/dev/null || fail "stop failed"
  [ -z "$(exe_of "$pid2")" ] || fail "stop left rfidd running"
  [ ! -e /run/rfidd.pid ] || fail "stop left the pid file"
  "${s50[@]}" stop >/dev/null || fail "stop when stopped failed"

  # A stale pid file naming another program: not taken for the daemon, and not killed.
  sleep 60 &
  other=$!
  echo "$other" >/run/rfidd.pid
  "${s50[@]}" status >/dev/null
  [ $? -eq 1 ] || fail "status with a stale pid file is not 1"
  "${s50[@]}" stop >/dev/null
  kill -0 "$other" 2>/dev/null || fail "stop killed the process of a stale pid file"
  kill "$other" 2>/dev/null
  wait "$other" 2>/dev/null

  # A serial device that cannot be opened: start says so instead of OK.
  printf 'RFIDD_SERIAL=/dev/no-such-tty\n' >/etc/default/rfidd
  out=$("${s50[@]}" start 2>&1)
  rc=$?
  [ $rc -ne 0 ] || fail "start with a missing serial device reported success: $out"
  [ ! -e /run/rfidd.pid ] || fail "failed start left a pid file"
  [ "$(count_running /usr/bin/rfidd)" = 0 ] || fail "an rfidd is running after the failed start"

  # kv610ui starts in its working directory (it loads res/ from there) and stops.
  printf 'KVGUI_DISPLAY=headless\nKVGUI_INPUT=none\n' >/etc/default/kv610ui
  out=$("${s60[@]}" start 2>&1) || fail "kv610ui start failed: $out"
  pid=$(pid_of kv610ui)
  [ "$(exe_of "$pid")" = /usr/bin/kv610ui ] || fail "kv610ui pid file does not name kv610ui"
  [ "$(readlink "/proc/$pid/cwd")" = /usr/share/kv610ui ] || fail "kv610ui runs elsewhere"
  eventually grep -q '^kv610ui: Max Number:3$' /run/test.syslog || fail "no kv610ui lines in the log"
  "${s60[@]}" stop >/dev/null || fail "kv610ui stop failed"
  [ -z "$(exe_of "$pid")" ] || fail "kv610ui still running after stop"

  # A screen that is not there: start says so.
  printf 'KVGUI_DISPLAY=fbdev:/dev/no-such-fb\n' >/etc/default/kv610ui
  out=$("${s60[@]}" start 2>&1) && fail "kv610ui start without a screen reported success: $out"
  [ ! -e /run/kv610ui.pid ] || fail "failed kv610ui start left a pid file"

  if [ -x "$root/etc/init.d/S70doorstation-mqtt" ]; then
    bridge_suite
  fi
}

# The bridge: it runs while its broker is not there (it keeps trying), and stops cleanly.
bridge_suite() {
  local s50=("$shell" "$root/etc/init.d/S50rfidd") s70=("$shell" "$root/etc/init.d/S70doorstation-mqtt")
  local out pid pid2 stopped

  printf 'DOORSTATION_MQTT_CONFIG=/run/mqtt.conf\n' >/etc/default/doorstation-mqtt
  rm -rf /var/lib/doorstation-mqtt /run/mqtt.conf
  out=$("${s70[@]}" start 2>&1)
  [ $? -eq 6 ] || fail "bridge start without its settings file is not 6: $out"
  [ ! -e /run/doorstation-mqtt.pid ] || fail "bridge start without settings left a pid file"

  printf 'broker mqtt://127.0.0.1:1883\nstation door=127.0.0.1\n' >/run/mqtt.conf
  "${s70[@]}" status >/dev/null
  [ $? -eq 3 ] || fail "bridge status before start is not 3"
  out=$("${s70[@]}" start 2>&1) || fail "bridge start without a broker failed: $out"
  pid=$(pid_of doorstation-mqtt)
  [ "$(exe_of "$pid")" = /usr/bin/doorstation-mqtt ] || fail "pid file ($pid) does not name the bridge"
  eventually grep -q '^doorstation-mqtt: broker: .*trying again$' /run/test.syslog ||
    fail "no 'broker: ... trying again' line in the log"
  [ -f /var/lib/doorstation-mqtt/journal.db ] || fail "no journal in /var/lib/doorstation-mqtt"
  [ "$(stat -c %a /var/lib/doorstation-mqtt)" = 700 ] || fail "/var/lib/doorstation-mqtt is not 0700"
  sleep 1
  [ "$(exe_of "$pid")" = /usr/bin/doorstation-mqtt ] || fail "the bridge ended without a broker"
  out=$("${s70[@]}" status) || fail "bridge status while running: $out"
  "${s70[@]}" start >/dev/null || fail "second bridge start failed"
  [ "$(count_running /usr/bin/doorstation-mqtt)" = 1 ] || fail "second start made another bridge"

  "${s70[@]}" restart >/dev/null || fail "bridge restart failed"
  pid2=$(pid_of doorstation-mqtt)
  if [ "$pid2" = "$pid" ] || [ "$(exe_of "$pid2")" != /usr/bin/doorstation-mqtt ]; then
    fail "restart did not start a new bridge"
  fi
  [ -z "$(exe_of "$pid")" ] || fail "restart left the old bridge running"

  # SIGTERM ends it by itself: its own last line, no kill -9.
  stopped=$(grep -c '^doorstation-mqtt: doorstation-mqtt: stopped$' /run/test.syslog)
  "${s70[@]}" stop >/dev/null || fail "bridge stop failed"
  [ -z "$(exe_of "$pid2")" ] || fail "stop left the bridge running"
  [ ! -e /run/doorstation-mqtt.pid ] || fail "bridge stop left the pid file"
  [ "$(grep -c '^doorstation-mqtt: doorstation-mqtt: stopped$' /run/test.syslog)" = $((stopped + 1)) ] ||
    fail "the bridge did not stop by itself on SIGTERM"
  "${s70[@]}" stop >/dev/null || fail "bridge stop when stopped failed"

  # Settings it refuses (no broker): start says so, and nothing is left running.
  printf 'station door=127.0.0.1\n' >/run/mqtt.conf
  out=$("${s70[@]}" start 2>&1) && fail "bridge start without a broker setting reported success: $out"
  [ ! -e /run/doorstation-mqtt.pid ] || fail "failed bridge start left a pid file"
  [ "$(count_running /usr/bin/doorstation-mqtt)" = 0 ] || fail "a bridge is running after the failed start"

  # With a broker and a station: the stop publishes the station's "offline" before the bridge
  # ends (a killed bridge leaves only its will, on its own status).
  if ! command -v mosquitto >/dev/null && [ ! -x /usr/sbin/mosquitto ]; then
    echo "SKIP ($shell_name): mosquitto is not installed"
    return
  fi
  printf 'listener 1883 127.0.0.1\nallow_anonymous true\nuser root\n' >/run/mosquitto.conf
  PATH="$PATH:/usr/sbin" mosquitto -c /run/mosquitto.conf >/run/mosquitto.log 2>&1 &
  local broker=$!
  printf 'RFIDD_SERIAL=/dev/ptmx\n' >/etc/default/rfidd
  "${s50[@]}" start >/dev/null || fail "rfidd start for the bridge failed"
  printf 'broker mqtt://127.0.0.1:1883\nstation door=127.0.0.1\n' >/run/mqtt.conf
  out=$("${s70[@]}" start 2>&1) || fail "bridge start with a broker failed: $out"
  eventually station_online || fail "the station is not online on the broker"
  "${s70[@]}" stop >/dev/null || fail "bridge stop with a broker failed"
  [ "$(retained doorstation/door/status)" = offline ] || fail "no 'offline' for the station after the stop"
  [ "$(retained doorstation/bridge/status)" = offline ] || fail "no 'offline' for the bridge after the stop"
  "${s50[@]}" stop >/dev/null
  kill "$broker" 2>/dev/null
  wait "$broker" 2>/dev/null
}

shell=dash shell_name=dash
export PATH="$tools:$PATH"
if command -v dash >/dev/null; then
  run_suite
else
  echo "SKIP: dash is not installed"
fi

if command -v busybox >/dev/null; then
  # The device's userland: BusyBox applets first, the test's logger before them.
  bb=$stage/busybox
  mkdir -p "$bb"
  busybox --install -s "$bb" 2>/dev/null || for a in $(busybox --list); do ln -sf "$(command -v busybox)" "$bb/$a"; done
  rm -f "$bb/logger"
  shell="$bb/sh" shell_name="busybox ash"
  PATH="$tools:$bb:$PATH" run_suite
else
  echo "SKIP: busybox is not installed"
fi

if [ $failures -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "init scripts: all checks passed"
