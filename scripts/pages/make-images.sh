#!/usr/bin/env bash
# Draws the three images of the local pages (application icon and the two
# wordmarks) with ImageMagick. Run once when the artwork changes; the PNG files
# are committed, so building never needs this script.
#   bash scripts/pages/make-images.sh [pages-dir]
set -euo pipefail
OUT="${1:-$(dirname "$0")/../../pages}"
IM=/usr/bin/convert
FONT=/usr/share/fonts/opentype/urw-base35/NimbusSans-Bold.otf
TMP="$(mktemp -d)"
trap 'rm -rf "$TMP"' EXIT

# The product mark on a 400 x 400 canvas: a rounded hexagonal shell in violet
# with a white "Z" stroke through it.
mark() {
  "$IM" \( -size 400x400 gradient:'#8a66f7'-'#5b21db' \) \
    \( -size 400x400 xc:black -fill white -stroke white -strokewidth 56 \
       -draw "stroke-linejoin round polygon 200,44 335,122 335,278 200,356 65,278 65,122" \) \
    -alpha off -compose CopyOpacity -composite -compose Over \
    -fill none -stroke white -strokewidth 34 \
    -draw "stroke-linecap round stroke-linejoin round polyline 138,142 262,142 138,258 262,258" \
    "$1"
}

mark "$TMP/mark.png"

# Application icon: the mark on a light violet rounded square, 144 x 144.
"$IM" -size 576x576 xc:none -fill '#ece6ff' -draw "roundrectangle 0,0 575,575 128,128" \
  \( "$TMP/mark.png" -resize 400x400 \) -gravity center -composite \
  -resize 144x144 -depth 8 -define png:color-type=6 "$OUT/brand-icon.png"

# Wordmarks: mark plus the product name, 96 px high at the given width.
wordmark() {
  local colour="$1" width="$2" file="$3"
  "$IM" -size $((width * 4))x384 xc:none \
    \( "$TMP/mark.png" -resize 320x320 \) -gravity west -geometry +16+0 -composite \
    -font "$FONT" -pointsize 168 -fill "$colour" -gravity west -annotate +372+6 "Zelvane Tarsel" \
    -resize "${width}x96!" -depth 8 -define png:color-type=6 "$file"
}
wordmark '#242424' 444 "$OUT/logo-light.png"
wordmark '#ffffff' 441 "$OUT/logo-dark.png"
