#!/bin/sh
# compile_f2008.sh COMPILER SOURCE: the module compiles as strict Fortran
# 2008 with every warning an error (its .mod goes to a scratch directory).
set -eu
fc=$1 src=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/kavu-f2008-XXXXXX")
trap 'rm -rf "$work"' EXIT
"$fc" -std=f2008 -pedantic -Wall -Wextra -Werror -fsyntax-only -J "$work" "$src"
