#!/bin/sh
# Makes the panel's 24 pictures (and preview.png) with ImageMagick and DejaVu fonts, and pictures.txt,
# which says what each of them shows.
# Run from anywhere: sh res/make_pictures.sh  (CONVERT=/path/to/convert to choose a binary).
set -eu

cd "$(dirname "$0")"
CONVERT=${CONVERT:-convert}
FONTS=/usr/share/fonts/truetype/dejavu
SANS=$FONTS/DejaVuSans.ttf
BOLD=$FONTS/DejaVuSans-Bold.ttf
NARROW=$FONTS/DejaVuSansCondensed-Bold.ttf  # digits and field labels: tall letters in narrow boxes
for f in "$SANS" "$BOLD"; do
  [ -r "$f" ] || { echo "make_pictures: missing font $f (Debian: fonts-dejavu-core)" >&2; exit 1; }
done
[ -r "$NARROW" ] || { echo "make_pictures: missing font $NARROW (Debian: fonts-dejavu-extra)" >&2; exit 1; }
command -v "$CONVERT" >/dev/null || { echo "make_pictures: no $CONVERT (Debian: imagemagick)" >&2; exit 1; }

# The key colour: main.jpg is exactly this colour behind every keyed box, and every keyed picture has it
# as its flat background. rgb(19,33,60) comes back from a 4:4:4 JPEG unchanged and sits inside its
# RGB565 cell (R 16..23, G 32..35, B 56..63), so slight coding noise still matches the key.
KEY='#13213C'
PANEL='#1D3159'   # footer strip of the background
LINE='#2E4A80'    # thin rules and key-cap outlines on the background
WHITE='#F4F6FA'
SOFT='#B4C2DC'    # second line of a banner
AMBER='#FFB020'
GREEN='#45D483'
RED='#FF6E61'

TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT
trap 'exit 1' INT TERM

# Baseline JPEG, best quality, no chroma subsampling: flat areas decode to the exact colour and edges
# stay sharp. No metadata, so the files only change when the pictures do.
jpeg() {
  "$CONVERT" "$1" -strip -type TrueColor -interlace None -quality 100 -sampling-factor 1x1 "$2"
}

# A keyed picture: pixels that anti-aliasing left within a faint tint of the key become the key itself,
# so what is not left out is clearly text or mark, never a faint fringe.
keyed() {
  "$CONVERT" "$1" -fuzz 11% -fill "$KEY" -opaque "$KEY" "$TMP/snapped.png"
  jpeg "$TMP/snapped.png" "$2"
}

# pictures.txt: a line per picture with its file, its size and every text drawn on it, each in double
# quotes, so that what a visitor is told in each state can be checked without reading pixels.
: >"$TMP/pictures.txt"
describe() {  # file texts...
  line="$1 $("$CONVERT" "$1" -format '%wx%h' info:)"
  shift
  for t in "$@"; do line="$line \"$t\""; done
  echo "$line" >>"$TMP/pictures.txt"
}

# One run of text on the key colour, trimmed to its line height (same font and size: same height).
text() {  # font size colour text out
  "$CONVERT" -background "$KEY" -fill "$3" -font "$1" -pointsize "$2" label:"$4" "$5"
}

# --- logo: loaded, never shown; a neutral mark --------------------------------------------------------
"$CONVERT" -size 160x60 xc:"$KEY" \
  -fill none -stroke "$AMBER" -strokewidth 3 -draw 'roundrectangle 10,10 38,50 3,3' \
  -fill "$AMBER" -stroke none -draw 'circle 32,31 34,31' \
  -fill "$WHITE" -font "$BOLD" -pointsize 17 -annotate +48+28 'Door' \
  -fill "$SOFT" -font "$SANS" -pointsize 15 -annotate +48+47 'station' \
  "$TMP/logo.png"
jpeg "$TMP/logo.png" logo.jpg
describe logo.jpg 'Door' 'station'

# --- background: flat key colour where pictures go (rows 3..211), a footer strip below ----------------
# The footer begins well below the digit row, so even a background squeezed into 262 rows stays flat
# behind the banner (rows 10..64) and the digits and labels (rows 100..154). The background is the same
# in every state, so it says nothing: what the keys do is told by each state's banner (while a call
# rings or is connected, any key hangs up).
"$CONVERT" -size 480x272 xc:"$KEY" \
  -fill "$AMBER" -draw 'rectangle 0,0 479,2' \
  -fill "$PANEL" -draw 'rectangle 0,212 479,271' \
  -fill "$LINE" -draw 'rectangle 0,212 479,213' \
  "$TMP/main.png"
jpeg "$TMP/main.png" main.jpg
describe main.jpg

# --- digits and cursor, 40x55 -------------------------------------------------------------------------
# The same pictures stand in every slot, the first at the screen's left edge (x 0) and the last of a field
# against the field's label, so what is drawn keeps columns 8..37 and rows 2..52: 8 columns clear of the
# screen's edge in the first slot, 2 of every box's edge elsewhere. That also keeps the top-left 8x8 block
# (one JPEG block) plain key colour, so the corner pixel that the panel reads as the key is exact.
for d in 0 1 2 3 4 5 6 7 8 9; do
  "$CONVERT" -size 40x55 xc:"$KEY" -fill "$WHITE" -font "$NARROW" -pointsize 54 \
    -gravity center -annotate +3+4 "$d" "$TMP/digit.png"
  keyed "$TMP/digit.png" "$d.jpg"
  describe "$d.jpg" "$d"
done
# A thick amber bar where the digit's foot will stand; square corners keep its edge free of tints.
"$CONVERT" -size 40x55 xc:"$KEY" -fill "$AMBER" -draw 'rectangle 9,45 36,50' "$TMP/cursor.png"
keyed "$TMP/cursor.png" _.jpg
describe _.jpg

# --- field labels, 48x48: a pictogram over a word, in the order the fields are typed --------------------
# The word is as large as the box allows, to be read from arm's length; pictogram and word keep 2 columns
# and rows clear of the box's edges (the box stands right against the field's last digit box). The dash
# label's box ends 2 columns before the screen's right edge, so its drawing keeps columns 2..41: 8 clear.
label() {  # out word x-offset draw-arguments...
  out=$1 word=$2 dx=$3
  shift 3
  "$CONVERT" -size 48x48 xc:"$KEY" "$@" \
    -stroke none -fill "$SOFT" -font "$NARROW" -pointsize 17 -kerning -0.5 \
    -gravity north -annotate "$dx+25" "$word" \
    "$TMP/label.png"
  keyed "$TMP/label.png" "$out"
  describe "$out" "$word"
}
# A house for the apartment, a flight of stairs for the floor, and for the digit after the dash the doors
# on a landing, one of them the visitor's.
# Outlines are filled rectangles with the key colour inside, so their edges fall on whole pixels.
label number.jpg 'Apt.' +0 -fill "$AMBER" -draw 'polygon 10,13 24,3 38,13' \
  -draw 'rectangle 14,13 34,23' -fill "$KEY" -draw 'rectangle 16,14 32,21' \
  -fill "$AMBER" -draw 'rectangle 21,16 27,23'
label floor.jpg 'Floor' +0 \
  -fill "$AMBER" -draw 'polygon 11,23 11,18 17,18 17,13 23,13 23,8 29,8 29,3 37,3 37,23'
label dash.jpg 'Door' -2 -fill "$AMBER" \
  -draw 'rectangle 8,7 14,23' -draw 'rectangle 18,5 26,23' -draw 'rectangle 30,7 36,23' \
  -draw 'rectangle 6,22 38,23' \
  -fill "$KEY" -draw 'rectangle 10,9 12,21' -draw 'rectangle 32,9 34,21' -draw 'rectangle 23,14 24,15'

# --- banners, 480x55: what to do now, and a quieter second line with what the keys do ----------------
banner() {  # out colour title subtitle
  text "$BOLD" 27 "$2" "$3" "$TMP/title.png"
  text "$SANS" 15 "$SOFT" "$4" "$TMP/sub.png"
  "$CONVERT" -size 480x55 xc:"$KEY" \
    "$TMP/title.png" -gravity north -geometry +0+1 -composite \
    "$TMP/sub.png" -gravity north -geometry +0+35 -composite \
    "$TMP/banner.png"
  keyed "$TMP/banner.png" "$1"
  describe "$1" "$3" "$4"
}
banner status_idle.jpg "$WHITE" 'Enter apartment number' 'Type the digits on the keypad · # to erase'
banner status_idle_floor1.jpg "$WHITE" 'Enter floor' 'One digit · # to erase'
banner status_idle_floor2.jpg "$WHITE" 'Enter floor' 'Two digits, for example 03 · # to erase'
banner status_idle_dash.jpg "$WHITE" 'Enter door number' 'The digit after the dash · # to erase'
banner status_ready.jpg "$AMBER" 'Press ✱ to call' '# corrects the last digit'
banner status_ring.jpg "$AMBER" '☎  Calling…' 'Press any key to cancel'
banner status_incall.jpg "$GREEN" 'Connected – please speak' 'Press any key to hang up'
banner status_noanswer.jpg "$RED" 'No answer' 'Please try again later'

# --- preview: the idle screen with two digits typed, as the panel paints it (not loaded by the panel) --
# Boxes as the painter places them; the key colour is left out exactly, as the panel does.
cut() { "$CONVERT" "$1" -fuzz 0 -transparent "$KEY" "$TMP/$2.png"; }
cut status_idle.jpg banner; cut number.jpg l_number; cut floor.jpg l_floor; cut dash.jpg l_dash
cut 1.jpg d1; cut 2.jpg d2; cut _.jpg cursor
"$CONVERT" main.jpg \
  "$TMP/banner.png" -geometry +0+10 -composite \
  "$TMP/l_number.png" -geometry +190+105 -composite \
  "$TMP/l_floor.png" -geometry +330+105 -composite \
  "$TMP/l_dash.png" -geometry +430+105 -composite \
  "$TMP/d1.png" -geometry +0+100 -composite \
  "$TMP/d2.png" -geometry +50+100 -composite \
  "$TMP/cursor.png" -geometry +100+100 -composite \
  -strip -define png:color-type=2 preview.png

{
  echo "# What each picture shows: file, width x height, and every text drawn on it. Written by"
  echo "# make_pictures.sh with the pictures; do not edit."
  cat "$TMP/pictures.txt"
} >pictures.txt

# The key corners and the flat background are checked on the files just written; halo counts printed.
sh ./check_halo.sh
