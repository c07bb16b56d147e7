#!/bin/sh
# default.sh: factory reset. Puts back the default configuration from conf/defaults/:
#   rfid_control  (card reader on)      -> $RFID_CONF_DIR/rfid_control
#   gpio.conf     (no lines fitted)     -> $RFID_CONF_DIR/gpio.conf
#   rfid_auth     (empty: no user cards) -> $RFID_CONF_DIR/rfid_auth
#   kv610.conf    (the panel's layout)  -> $KV610_CONF_DIR/kv610.conf
# A non-empty card table is kept first as rfid_auth.bak beside it, so that a reset by mistake can
# be undone (an empty table never replaces that copy, so running the reset twice keeps it).
# Every file is copied to a temporary name and renamed into place; running it twice gives the
# same files. kv610ui starts it in the background ("default.sh &"), so it reads no terminal and
# prints nothing: each step goes to the reset log. rfidd and kv610ui read their files at start
# (rfidd keeps the card table in memory and would write its old cards back at its next save):
# restart them, or the device, after a reset.
# Directories: $RFID_CONF_DIR (default /mnt/nand1-2/tormel/conf), $KV610_CONF_DIR (default
# /mnt/sdcard/mg), log $RFID_LOG_DIR/reset.log (default /mnt/nand1-2/tormel/log).
# Exit status: 0 every file restored; 1 something failed (the log says what).

exec </dev/null >/dev/null 2>&1

sbin=${RFID_SBIN_DIR:-/mnt/nand1-2/tormel/sbin}
conf=${RFID_CONF_DIR:-/mnt/nand1-2/tormel/conf}
panel=${KV610_CONF_DIR:-/mnt/sdcard/mg}
defaults=$conf/defaults
failures=0

note() {
  sh "$sbin/log_line.sh" reset "$1"
}

# Copies $1 to $2 through a temporary file beside $2.
install_file() {
  temp=$2.new.$$
  if cp "$1" "$temp" && mv -f "$temp" "$2"; then
    return 0
  fi
  rm -f "$temp"
  return 1
}

restore() {
  if install_file "$defaults/$1" "$2/$1"; then
    note "restored $2/$1"
  else
    note "FAILED to restore $2/$1 from $defaults/$1"
    failures=$((failures + 1))
  fi
}

note "factory reset started"
if [ ! -d "$defaults" ]; then
  note "factory reset FAILED: no defaults in $defaults"
  exit 1
fi

if [ -s "$conf/rfid_auth" ]; then
  if install_file "$conf/rfid_auth" "$conf/rfid_auth.bak"; then
    note "kept the card table as $conf/rfid_auth.bak"
  else
    note "FAILED to keep the card table as $conf/rfid_auth.bak; the table is left as it is"
    failures=$((failures + 1))
  fi
fi
if [ "$failures" -eq 0 ]; then
  restore rfid_auth "$conf"
fi
restore rfid_control "$conf"
restore gpio.conf "$conf"
[ -d "$panel" ] || mkdir -p "$panel"
restore kv610.conf "$panel"
sync

if [ "$failures" -eq 0 ]; then
  note "factory reset done; restart rfidd and kv610ui (or the device) to use the defaults"
  exit 0
fi
note "factory reset FAILED in $failures step(s)"
exit 1
