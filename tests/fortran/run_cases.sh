#!/bin/sh
# Runs the table of cases through C (reference) and through the Fortran
# module (cases) and compares the two outputs line by line.
#   run_cases.sh REFERENCE CASES
set -eu
ref=$1 cases=$2
# A directory name with a blank: paths cross into C whole.
work=$(mktemp -d "${TMPDIR:-/tmp}/kavu fortran-XXXXXX")
trap 'rm -rf "$work"' EXIT
printf 'plain text, not an HDF4 file\n' > "$work/not-hdf.txt"
"$ref" table "$work"
"$ref" cases "$work" > "$work/c.txt"
"$cases" "$work" > "$work/fortran.txt"
if ! cmp -s "$work/c.txt" "$work/fortran.txt"; then
  echo "the Fortran module's results differ from C's (< C, > Fortran):"
  diff "$work/c.txt" "$work/fortran.txt" | cut -c1-400 | head -n 40
  exit 1
fi
echo "$(wc -l < "$work/c.txt") lines of results agree"
