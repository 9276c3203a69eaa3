#!/usr/bin/env bash
# Redraws kargolan.ico (a white lorry on green) with ImageMagick. The icon is kept in the
# repository; run this only to change it.
set -euo pipefail
cd "$(dirname "$0")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
convert -size 256x256 xc:none -fill '#1f7a3d' -draw 'roundrectangle 8,8 247,247 40,40' \
    -fill white -draw 'rectangle 40,96 150,176' -draw 'polygon 156,112 196,112 220,144 220,176 156,176' \
    -fill '#1f7a3d' -draw 'polygon 166,120 192,120 208,142 166,142' \
    -fill white -draw 'circle 76,188 76,210' -draw 'circle 184,188 184,210' \
    -fill '#1f7a3d' -draw 'circle 76,188 76,198' -draw 'circle 184,188 184,198' \
    -depth 8 "$tmp/icon.png"
convert "$tmp/icon.png" -define icon:auto-resize=256,64,48,32,24,16 kargolan.ico
