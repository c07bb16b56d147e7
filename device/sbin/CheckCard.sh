#!/bin/sh
# CheckCard.sh CODE: is the ten-digit card code stored in the user-card table?
# Answers "<slot>:<code>" (the slot is the user number: line i of the table is slot i) or a line
# beginning "Error". Reads /mnt/nand1-2/tormel/conf/rfid_auth.
table=/mnt/nand1-2/tormel/conf/rfid_auth
code=$1
case $code in
  [0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9]) ;;
  *) echo "Error: malformed card code"; exit 0 ;;
esac
line=$(grep -n -x -F -e "$code" "$table" 2>/dev/null | head -n 1)
if [ -n "$line" ]; then
  echo "$((${line%%:*} - 1)):$code"
else
  echo "Error: unknown card"
fi
