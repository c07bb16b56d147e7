#!/bin/sh
# RFIDControl.sh CHECK|ENABLE|DISABLE: reports or switches the card reader.
# CHECK prints ENABLE or DISABLE from /mnt/nand1-2/tormel/conf/rfid_control (ENABLE when absent).
setting=/mnt/nand1-2/tormel/conf/rfid_control
case $1 in
  CHECK)
    state=$(head -n 1 "$setting" 2>/dev/null)
    if [ "$state" = DISABLE ]; then echo DISABLE; else echo ENABLE; fi ;;
  ENABLE|DISABLE) echo "$1" > "$setting" ;;
  *) echo "usage: $0 CHECK|ENABLE|DISABLE" >&2; exit 2 ;;
esac
