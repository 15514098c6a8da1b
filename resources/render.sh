#!/bin/sh
# Regenerates the PNGs under icons/, glyphs/ and pictures/ from svg/.
# Needs rsvg-convert (librsvg2-bin), ImageMagick and the Noto CJK fonts; the build itself does not.
set -eu
cd "$(dirname "$0")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p icons glyphs pictures

svg() { # svg source.svg width height out.png
    rsvg-convert -w "$2" -h "$3" "svg/$1" -o "$4"
}
# no timestamps in the files, so a re-run changes nothing
strip="-strip -define png:exclude-chunks=date,time"

# a glyph pair: the normal picture and its greyed, disabled twin side by side
pair() { # pair source.svg out.png
    svg "$1" 16 16 "$tmp/n.png"
    convert "$tmp/n.png" -channel RGB -modulate 100,0 +level 38%,88% +channel "$tmp/d.png"
    convert "$tmp/n.png" "$tmp/d.png" -background none +append $strip "PNG32:glyphs/$2"
}

svg phone-red.svg 32 32 icons/phone-red.png
svg phone-red-16.svg 16 16 icons/phone-red-16.png
svg phone-red.svg 48 48 icons/phone-red-48.png
svg phone-red.svg 128 128 icons/phone-red-128.png
for badge in about recorder generator; do
    svg "badge-$badge.svg" 32 32 "$tmp/badge.png"
    convert icons/phone-red.png "$tmp/badge.png" -composite $strip "PNG32:icons/$badge.png"
done

pair glyph-phone-ringing.svg import.png
pair glyph-play.svg start.png
pair glyph-stop.svg stop.png
pair glyph-export-feedback.svg export-feedback.png
pair glyph-disk.svg export-undialed.png
pair glyph-phone-ringing.svg single-call.png
pair glyph-printer.svg recorder.png
pair glyph-printer.svg generator.png
pair glyph-about.svg about.png
pair glyph-rec-start.svg rec-start.png
pair glyph-rec-stop.svg rec-stop.png
pair glyph-play.svg rec-play.png
pair glyph-rec-close.svg rec-close.png
pair glyph-generate.svg generate.png
svg check.svg 16 16 glyphs/check.png
svg about-button.svg 32 32 glyphs/about-button.png

# the banner is a 256-colour picture; it is opaque, so the palette costs nothing visible
svg banner.svg 194 63 "$tmp/banner.png"
convert "$tmp/banner.png" -alpha off -colors 256 $strip PNG8:pictures/banner.png
svg product.svg 130 60 "$tmp/product.png"
convert "$tmp/product.png" -alpha off $strip PNG24:pictures/product.png

for f in icons/*.png glyphs/*.png pictures/*.png; do
    [ "$(head -c 4 "$f" | tail -c 3)" = PNG ] || { echo "render.sh: $f is not a PNG" >&2; exit 1; }
done
