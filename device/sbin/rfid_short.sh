#!/bin/sh
# rfid_short.sh CODE: the short notice for a card read: one time-stamped line in the access log
# /mnt/nand1-2/tormel/log/access.log.
log=/mnt/nand1-2/tormel/log/access.log
mkdir -p "${log%/*}"
echo "$(date '+%Y-%m-%d %H:%M:%S') card $1" >> "$log"
