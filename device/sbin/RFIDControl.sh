#!/bin/sh
# RFIDControl.sh CHECK|ENABLE|DISABLE: reports or switches the card reader.
#   CHECK            prints ENABLE or DISABLE. DISABLE only when the setting file's first
#                    line begins with the word DISABLE followed by no further letter (a CR,
#                    blanks or a remark may follow); a missing or empty file, or anything else,
#                    gives ENABLE. rfidd runs this for every serial read and drops card frames
#                    while the answer begins with DISABLE.
#   ENABLE, DISABLE  stores the word in the setting file (a temporary file renamed over it, so a
#                    reader never sees half a file) and prints it.
# Exit status: 0 done; 1 the setting could not be written (a message on stderr); 2 bad usage
# (a message on stderr, nothing on stdout).
# Reads and writes $RFID_CONF_DIR/rfid_control (default /mnt/nand1-2/tormel/conf/rfid_control).

conf_dir=${RFID_CONF_DIR:-/mnt/nand1-2/tormel/conf}
setting=$conf_dir/rfid_control

if [ $# -ne 1 ]; then
  echo "usage: RFIDControl.sh CHECK|ENABLE|DISABLE" >&2
  exit 2
fi

case $1 in
  CHECK)
    # Shell built-ins only: this runs several times a second while cards are read.
    state=
    if [ -f "$setting" ]; then
      IFS= read -r state 2>/dev/null < "$setting"
    fi
    # The leading word counts: a trailing CR, blanks or a remark after it do not matter.
    state=${state%%[!ABCDEFGHIJKLMNOPQRSTUVWXYZ]*}
    if [ "$state" = DISABLE ]; then echo DISABLE; else echo ENABLE; fi
    ;;
  ENABLE | DISABLE)
    temp=$conf_dir/.rfid_control.$$
    if printf '%s\n' "$1" 2>/dev/null > "$temp" && mv -f "$temp" "$setting" 2>/dev/null; then
      echo "$1"
    else
      rm -f "$temp"
      echo "RFIDControl.sh: cannot write $setting" >&2
      exit 1
    fi
    ;;
  *)
    echo "usage: RFIDControl.sh CHECK|ENABLE|DISABLE" >&2
    exit 2
    ;;
esac
