#!/bin/sh
# rfid_short.sh CODE: the short notice of a card read. Appends "YYYY-MM-DD HH:MM:SS card CODE"
# to the access log (through log_line.sh, which keeps it to 64 KiB and two older generations)
# and sounds the buzzer through gpio_pulse.sh BUZZER when gpio.conf names its line (in the
# background, so that the card check is not held up). rfidd runs it for every card frame with
# the ten-digit code; an argument that is not exactly ten ASCII digits is logged as
# "card <invalid>", never used, and nothing sounds.
# Reads $RFID_CONF_DIR/gpio.conf (default /mnt/nand1-2/tormel/conf); writes
# $RFID_LOG_DIR/access.log (default /mnt/nand1-2/tormel/log) and the buzzer's GPIO line.
# Prints nothing on stdout. Exit status: 0 noted; 1 the log cannot be written; 2 bad argument.

sbin=${RFID_SBIN_DIR:-/mnt/nand1-2/tormel/sbin}

d=0123456789
case $#:$1 in
  "1:"[$d][$d][$d][$d][$d][$d][$d][$d][$d][$d]) code=$1 ;;
  *)
    sh "$sbin/log_line.sh" access "card <invalid>"
    exit 2
    ;;
esac

sh "$sbin/log_line.sh" access "card $code" || exit 1

{
  what=$(sh "$sbin/gpio_pulse.sh" BUZZER)
  [ $? -eq 1 ] && sh "$sbin/log_line.sh" access "buzzer failed: $what"
} </dev/null >/dev/null 2>&1 &
exit 0
