#!/bin/sh
# Makes DIR/bin/python3 an interpreter that is not Debian's: a venv without
# the system's site packages (no NumPy, no pytest), made by Debian's own
# interpreter.  The Python tests run with DIR/bin first on PATH, as on a
# machine where pyenv or a venv comes first, so that anything of the
# project's that runs a bare `python3` fails here.
#   foreign_python.sh DIR PYTHON
set -eu
dir=$1 python=$2
rm -rf "$dir"
"$python" -m venv --without-pip "$dir"
if "$dir/bin/python3" -c 'import numpy' 2> /dev/null; then
  echo "$dir/bin/python3 imports numpy: it is not a foreign interpreter"
  exit 1
fi
