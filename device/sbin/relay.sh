#!/bin/sh
# relay.sh: pulses the door relay. This desk version has no relay line: it logs what it would do
# to /mnt/nand1-2/tormel/log/relay.log.
log=/mnt/nand1-2/tormel/log/relay.log
mkdir -p "${log%/*}"
echo "$(date '+%Y-%m-%d %H:%M:%S') door relay pulsed" >> "$log"
