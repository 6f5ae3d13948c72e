#!/bin/sh
# check_coverage.sh HEADER MODULE CASES REFERENCE: every function of the
# header is bound in the module (bind(c, name='f')) and called by the cases,
# and every named constant is a parameter of the module and printed by both
# sides of the test.
set -eu
header=$1 module=$2 cases=$3 ref=$4
missing=0
for fn in $(sed -n 's/^KAVU_API[^(]*[ *]\([A-Za-z_][A-Za-z_0-9]*\)(.*/\1/p' "$header"); do
  grep -q "name='$fn')" "$module" || { echo "$fn: not bound in the module"; missing=1; }
  grep -qiw "$fn" "$cases" || { echo "$fn: not called by the Fortran cases"; missing=1; }
done
for c in $(sed -n 's/^#define \(KAVU_[A-Z0-9_]*\) .*/\1/p' "$header" | grep -vxE 'KAVU_API|KAVU_NOEXCEPT|KAVU_H'); do
  grep -qE "parameter, public :: $c =" "$module" || { echo "$c: no parameter in the module"; missing=1; }
  grep -qw "$c" "$cases" || { echo "$c: not printed by the Fortran cases"; missing=1; }
  grep -qw "$c" "$ref" || { echo "$c: not printed by the C reference"; missing=1; }
done
exit $missing
