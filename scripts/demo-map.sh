#!/bin/sh
# make demo-map: three consecutive synthetic granules (one pass of about
# nine minutes over Europe and Africa), processed, and one true-colour
# mosaic of them drawn by kavu-map (satpy and pyresample).
#
#   demo-map.sh BUILD_DIR OUT_DIR
set -eu
build=$1 out=$2
kavu="$build/tools/kavu"
python=/usr/bin/python3
rm -rf "$out/l1a" "$out/l1b"
mkdir -p "$out/l1b"
"$kavu" caltable sample "$out/caltable.hdf" > /dev/null
# 3 x 960 lines of 180 ms: 8.64 minutes of the orbit, from the same start as
# make demo.
"$kavu" l1a synth "$out/l1a" --start 2021-06-21T10:00:00 --minutes 8.64
for l1a in "$out"/l1a/kavu-l1a-*.hdf; do
  name=$(basename "$l1a" .hdf)
  l1b="$out/l1b/kavu-l1b-${name#kavu-l1a-}.nc"
  "$kavu" l1b "$l1a" --cal "$out/caltable.hdf" -o "$l1b" -q
  echo "wrote $l1b"
done
# A Lambert azimuthal equal-area map centred on the pass, 2.5 km pixels, on
# the product's own ellipsoid.
PYTHONPATH="$build/python" "$python" -m kavu.map "$out"/l1b/kavu-l1b-*.nc -o "$out/mosaic.png" \
  --composite true_color --area "+proj=laea +lat_0=25 +lon_0=14 +a=6378136.3 +rf=298.257 +units=m" \
  --resolution 2500 --progress
echo "mosaic: $out/mosaic.png"
