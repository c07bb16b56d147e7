#!/bin/sh
# CheckCard.sh CODE: is the ten-digit card code stored in the user-card table?
# rfidd runs it for every card read and judges the first line it prints:
#   "<slot>:<code>"  the card is on line <slot> of the table (counting from 0): the user number
#   "Error: ..."     unknown card, no table, or a malformed argument (anything but ten ASCII digits)
# Exit status: 0 known card; 1 unknown card or no table; 2 malformed argument.
# Reads $RFID_CONF_DIR/rfid_auth (default /mnt/nand1-2/tormel/conf/rfid_auth); writes nothing.
#
# The table is read the way rfidd loads it at start, so both agree on every slot: line i is slot i;
# a line of at most 11 bytes (without its newline) counts by its first ten bytes, so a line that
# ends in CR still matches; a longer line leaves its slot empty; lines after the 10000th do not
# count. rfidd itself writes ten digits per line and an empty line for an empty slot. When a code
# is on several lines, the first one answers.

LC_ALL=C
export LC_ALL
table=${RFID_CONF_DIR:-/mnt/nand1-2/tormel/conf}/rfid_auth

# The argument is used for nothing before it is known to be ten ASCII digits: it never reaches a
# command line unchecked and can never be taken for an option.
if [ $# -ne 1 ]; then
  echo "Error: expected one card code"
  exit 2
fi
d=0123456789
case $1 in
  [$d][$d][$d][$d][$d][$d][$d][$d][$d][$d]) code=$1 ;;
  *) echo "Error: malformed card code"; exit 2 ;;
esac

if [ ! -f "$table" ] || [ ! -r "$table" ]; then
  echo "Error: no card table"
  exit 1
fi

# The table goes to awk on standard input: a file operand with "=" in it would be an assignment.
slot=$(awk -v code="$code" '
  NR > 10000 { exit }
  length($0) <= 11 && substr($0, 1, 10) == "" code { print NR - 1; exit }
' < "$table")

if [ -n "$slot" ]; then
  echo "$slot:$code"
  exit 0
fi
echo "Error: unknown card"
exit 1
