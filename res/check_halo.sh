#!/bin/sh
# Checks the pictures against the colour-key rule and prints each keyed picture's halo: pixels within 24 of
# the key on every channel that still differ from it in RGB565, so the panel draws them (a faint fringe
# wherever the background behind is not the key). Exit 1 when a key or the background is not as designed.
# Run from anywhere: sh res/check_halo.sh  (CONVERT=/path/to/convert to choose a binary).
set -eu

cd "$(dirname "$0")"
CONVERT=${CONVERT:-convert}
KEY='19 33 60'   # rgb of #13213C, the key colour make_pictures.sh uses
NEAR=24

# Decoded pixels, one "r g b" line each, in row order.
pixels() { "$CONVERT" "$1" -depth 8 rgb:- | od -An -v -tu1 -w3; }

status=0

# The background must be exactly the key colour behind the banner (rows 10..64) and behind the digits and
# labels (rows 100..154), across the whole width; a squeezed background (262 rows) needs rows up to 160.
bad=$(pixels main.jpg | awk -v key="$KEY" '
  BEGIN { split(key, k, " ") }
  { y = int((NR - 1) / 480)
    if (((y >= 10 && y <= 64) || (y >= 100 && y <= 160)) && ($1 != k[1] || $2 != k[2] || $3 != k[3])) n++ }
  END { print n + 0 }')
size=$("$CONVERT" main.jpg -format '%wx%h' info:)
if [ "$size" != 480x272 ] || [ "$bad" -ne 0 ]; then
  echo "main.jpg: $size, $bad pixels behind the boxes differ from the key" >&2
  status=1
fi

printf '%-26s %-8s %s\n' picture size halo
for f in 0 1 2 3 4 5 6 7 8 9 _ status_idle status_ring status_incall status_noanswer status_ready \
         status_idle_floor1 status_idle_floor2 status_idle_dash number floor dash; do
  size=$("$CONVERT" "$f.jpg" -format '%wx%h' info:)
  line=$(pixels "$f.jpg" | awk -v key="$KEY" -v near="$NEAR" '
    function c565(r, g, b) { return int(r / 8) * 2048 + int(g / 4) * 32 + int(b / 8) }
    function abs(v) { return v < 0 ? -v : v }
    NR == 1 { corner = $1 " " $2 " " $3; r0 = $1; g0 = $2; b0 = $3; k = c565($1, $2, $3) }
    abs($1 - r0) <= near && abs($2 - g0) <= near && abs($3 - b0) <= near && c565($1, $2, $3) != k { n++ }
    END { print corner "|" n + 0 }')
  corner=${line%|*}
  halo=${line#*|}
  printf '%-26s %-8s %s\n' "$f.jpg" "$size" "$halo"
  if [ "$corner" != "$KEY" ]; then
    echo "$f.jpg: top-left pixel is ($corner), not the key ($KEY)" >&2
    status=1
  fi
done
exit $status
