#!/bin/sh
# log_line.sh NAME TEXT: appends "YYYY-MM-DD HH:MM:SS TEXT" to the device log NAME.log, keeping it
# bounded: a log that has reached 64 KiB becomes NAME.log.1 (an older .1 becomes .2, an older .2
# is dropped) before the line is written, so one log never takes more than about 3 x 64 KiB.
# Helper of the other scripts; NAME is a lower-case word (access, relay, reset), TEXT one line.
# Writes $RFID_LOG_DIR/NAME.log, .1, .2 (default /mnt/nand1-2/tormel/log).
# Exit status: 0 written; 1 the log cannot be written (a message on stderr); 2 bad usage.

log_dir=${RFID_LOG_DIR:-/mnt/nand1-2/tormel/log}
max_bytes=65536
generations=2

if [ $# -ne 2 ]; then
  echo "usage: log_line.sh NAME TEXT" >&2
  exit 2
fi
case $1 in
  "" | *[!abcdefghijklmnopqrstuvwxyz_]*) echo "log_line.sh: bad log name" >&2; exit 2 ;;
esac
log=$log_dir/$1.log
text=$2

[ -d "$log_dir" ] || mkdir -p "$log_dir" 2>/dev/null

if [ -f "$log" ]; then
  size=$(wc -c < "$log" 2>/dev/null) || size=0
  case $size in "" | *[!0123456789\ ]*) size=0 ;; esac
  if [ $((size)) -ge $max_bytes ]; then
    i=$generations
    while [ "$i" -gt 1 ]; do
      [ -f "$log.$((i - 1))" ] && mv -f "$log.$((i - 1))" "$log.$i"
      i=$((i - 1))
    done
    mv -f "$log" "$log.1"
  fi
fi

if ! printf '%s %s\n' "$(date '+%Y-%m-%d %H:%M:%S')" "$text" 2>/dev/null >> "$log"; then
  echo "log_line.sh: cannot write $log" >&2
  exit 1
fi
