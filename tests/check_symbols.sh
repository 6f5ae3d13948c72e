#!/bin/sh
# Fails when the library's dynamic symbol table defines anything but the
# functions declared in the public header (declarations marked with the
# macro given third, KAVU_API by default).
set -eu
lib=$1 header=$2 macro=${3:-KAVU_API}
expected=$(sed -n "s/^${macro}[^(]*[ *]\([A-Za-z_][A-Za-z0-9_]*\)(.*/\\1/p" "$header" | sort -u)
actual=$(nm -D --defined-only "$lib" | awk '{print $3}' | sed 's/@.*//' | grep -v '^$' | sort -u)
if [ -z "$expected" ]; then echo "no $macro declarations found in $header"; exit 1; fi
if [ "$expected" != "$actual" ]; then
  echo "exported symbols differ from the header (< header only, > library only):"
  printf '%s\n' "$expected" > /tmp/kavu-sym-exp.$$; printf '%s\n' "$actual" > /tmp/kavu-sym-act.$$
  diff /tmp/kavu-sym-exp.$$ /tmp/kavu-sym-act.$$ || true
  rm -f /tmp/kavu-sym-exp.$$ /tmp/kavu-sym-act.$$
  exit 1
fi
echo "$(printf '%s\n' "$expected" | wc -l) symbols, all declared in the header"
