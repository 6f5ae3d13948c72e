#!/bin/sh
# The units compiled for AVX2 or AVX-512 must define nothing a baseline
# caller could end up running: only their entry point (called once the
# processor is known to have the set) and no weak definitions, since the
# linker may keep any copy of a weak (inline) function for every caller.
# Argument: the library's object files, separated by semicolons.
set -eu
found=0
old_ifs=$IFS
IFS=';'
for obj in $1; do
  IFS=$old_ifs
  case $obj in
    *array_avx512.cpp.o|*array_avx2.cpp.o) ;;
    *) continue ;;
  esac
  found=$((found + 1))
  weak=$(nm -C "$obj" | awk '$(NF-1) ~ /^[WVu]$/ || $1 ~ /^[WVu]$/' | grep -v 'DW.ref.__gxx_personality_v0' || true)
  globals=$(nm -C --defined-only "$obj" | awk '$2 ~ /^[TDRB]$/ { $1 = ""; $2 = ""; print }' | sed 's/^ *//')
  case $globals in
    "kavu::geodesy::avx512_kernels()"|"kavu::geodesy::avx2_kernels()") ;;
    *) echo "$obj defines more than its entry point:"; echo "$globals"; exit 1 ;;
  esac
  if [ -n "$weak" ]; then echo "$obj has weak definitions:"; echo "$weak"; exit 1; fi
done
if [ "$found" -ne 2 ]; then echo "expected the AVX2 and AVX-512 units, found $found"; exit 1; fi
echo "the AVX2 and AVX-512 units define only their entry points"
