#!/bin/sh
# relay.sh: pulses the door relay once, through gpio_pulse.sh RELAY (line and time from
# gpio.conf, default 1000 ms), and notes it in the relay log ("relay pulse 1000 ms on gpiochip0
# line 17 (gpioset v1)"); with no line configured it notes what it would have done: "relay pulse
# 1000 ms (no GPIO configured)". rfidd starts it in the background for the relay command, one run
# at a time, and ends it (SIGTERM, then SIGKILL a second later) if it has not ended after 65 s.
# Pulses never overlap: a call that finds a pulse running notes "relay busy" and does nothing, as
# the door is open already. A lock left by a process that has died is removed.
# Reads $RFID_CONF_DIR/gpio.conf (default /mnt/nand1-2/tormel/conf); writes the relay log
# $RFID_LOG_DIR/relay.log (default /mnt/nand1-2/tormel/log, through log_line.sh), the lock
# directory $RFID_RUN_DIR/relay.lock (default /tmp: gone after a reboot) and the GPIO line.
# Prints nothing. Exit status: 0 pulsed or noted; 1 the GPIO failed or the relay was busy.

# This script inherits rfidd's own output. Let go of it at once, so that whoever reads rfidd's
# output never waits for the pulse to end.
exec </dev/null >/dev/null 2>&1

sbin=${RFID_SBIN_DIR:-/mnt/nand1-2/tormel/sbin}
lock=${RFID_RUN_DIR:-/tmp}/relay.lock

note() {
  sh "$sbin/log_line.sh" relay "$1"
}

# The process that holds the lock, or nothing when its pid file is not (yet) there.
lock_holder() {
  holder=
  IFS= read -r holder 2>/dev/null < "$lock/pid"
  case $holder in *[!0123456789]*) holder= ;; esac
}

# Takes the lock away from a holder that is gone. It is first renamed aside, so that of two
# callers finding the same stale lock only one removes it; if what was renamed turns out to be a
# newer, live lock, it is put back.
remove_stale_lock() {
  aside=$lock.stale.$$
  mv "$lock" "$aside" 2>/dev/null || return 0
  moved=
  IFS= read -r moved 2>/dev/null < "$aside/pid"
  if [ "$moved" != "$1" ]; then
    mv "$aside" "$lock" 2>/dev/null
    return 1
  fi
  rm -rf "$aside"
  note "relay lock of process ${1:-unknown} was stale, removed"
}

take_lock() {
  mkdir "$lock" 2>/dev/null && return 0
  lock_holder
  if [ -z "$holder" ]; then
    # Between the holder's mkdir and its pid file; or it died right there.
    sleep 1
    lock_holder
    [ -n "$holder" ] && return 1
  elif [ -d "/proc/$holder" ]; then
    return 1
  fi
  remove_stale_lock "$holder" || return 1
  mkdir "$lock" 2>/dev/null
}

release_lock() {
  rm -f "$lock/pid"
  rmdir "$lock" 2>/dev/null
}

[ -d "${lock%/*}" ] || mkdir -p "${lock%/*}"
if ! take_lock; then
  note "relay busy: a pulse is running${holder:+ (process $holder)}, this one is dropped"
  exit 1
fi
trap 'release_lock; exit 1' HUP INT TERM
echo $$ > "$lock/pid"

what=$(sh "$sbin/gpio_pulse.sh" RELAY)
status=$?
release_lock
case $status in
  0 | 3) note "relay pulse $what"; exit 0 ;;
  *) note "relay pulse failed: $what"; exit 1 ;;
esac
