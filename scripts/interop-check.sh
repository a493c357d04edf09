#!/usr/bin/env bash
# Our exported metafiles as another program draws them: a fixed scene (Cyrillic and Latin text,
# clips, pens of every style and width) and a picture over 32,767 pixels a side are exported as
# EMF and WMF, converted by LibreOffice (headless) to PNG and PDF, and measured against the
# same drawing made by Qt and against our own player: dash gaps along each line, ink per region.
# Needs LibreOffice Draw and poppler-utils; not part of CI. Run before handing in metafile work.
#   scripts/interop-check.sh [BUILD_DIR]     (default build/test-clang; builds the scene program)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/test-clang}
for tool in soffice pdftoppm pdftotext; do
  command -v "$tool" >/dev/null || { echo "interop-check: $tool is missing (libreoffice-draw, poppler-utils)" >&2; exit 2; }
done
ninja -C "$build" -j3 kelvo_metafile_scene >/dev/null
scene=$build/tests/Platform/kelvo_metafile_scene

out=$(mktemp -d /tmp/interop-check.XXXXXX)
trap 'rm -rf "$out"' EXIT
export QT_QPA_PLATFORM=offscreen HOME=$out/home
mkdir -p "$HOME" "$out/lo"
"$scene" export "$out"
for name in scene big; do
  cp "$out/$name.emf" "$out/$name-emf.emf"
  cp "$out/$name.wmf" "$out/$name-wmf.wmf"
done

# The page at 192 dpi (A4), so that one-pixel gaps survive the fitting onto it.
lo=(soffice "-env:UserInstallation=file://$out/profile" --headless --convert-to)
png='png:draw_png_Export:{"PixelWidth":{"type":"long","value":"1588"},"PixelHeight":{"type":"long","value":"2246"}}'
files=("$out"/scene-emf.emf "$out"/scene-wmf.wmf "$out"/big-emf.emf "$out"/big-wmf.wmf)
"${lo[@]}" "$png" --outdir "$out/lo" "${files[@]}" >/dev/null 2>&1
"${lo[@]}" pdf --outdir "$out/lo" "${files[@]}" >/dev/null 2>&1
for pdf in "$out"/lo/*.pdf; do
  pdftoppm -r 192 -png -singlefile "$pdf" "${pdf%.pdf}-pdf"
done

echo "== text in LibreOffice's PDF (pdftotext)"
for kind in emf wmf; do
  text=$(pdftotext "$out/lo/scene-$kind.pdf" - | tr '\n' ' ')
  for want in "Карта района" "Map of the area" "Zürich"; do
    if [[ $text == *"$want"* ]]; then verdict=found; else verdict=MISSING; fi
    printf '%-4s %-18s %s\n' "$kind" "$want" "$verdict"
  done
done

for name in scene big; do
  echo
  echo "== $name: gaps along each line, share of ink; ! = off the reference by over 10 % (text: 25 %)"
  "$scene" table "$name" "reference=$out/$name-reference.png" \
    "emf-ours=$out/$name-emf-ours.png" "emf-lo-png=$out/lo/$name-emf.png" "emf-lo-pdf=$out/lo/$name-emf-pdf.png" \
    "wmf-ours=$out/$name-wmf-ours.png" "wmf-lo-png=$out/lo/$name-wmf.png" "wmf-lo-pdf=$out/lo/$name-wmf-pdf.png"
done
if [[ -n ${KEEP_INTEROP:-} ]]; then
  cp -r "$out" "$KEEP_INTEROP"
  echo "files kept in $KEEP_INTEROP"
fi
