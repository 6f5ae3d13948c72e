#!/bin/sh
# `cmake --install` installs the package too: under a scratch prefix, the
# installed kavu imports and loads the libkavu installed beside it.
#   cmake_install.sh BUILD_DIR WORK_DIR PYTHON
set -eu
build=$1 work=$2 python=$3
rm -rf "$work"
cmake --install "$build" --prefix "$work/prefix with space" > /dev/null
site=$(dirname "$(find "$work/prefix with space" -path '*/kavu/__init__.py' | head -n1)")
# Every library of the package finds its companions beside it.
for lib in "$site"/*.so*; do
  runpath=$(readelf -d "$lib" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
  case "$runpath" in
    ''|'$ORIGIN') ;;
    *) echo "$lib: run path $runpath, expected \$ORIGIN"; exit 1 ;;
  esac
done
cd "$work"
PYTHONPATH=$(dirname "$site") PYTHONDONTWRITEBYTECODE=1 "$python" - "$site" << 'PY'
import pathlib, sys
import kavu
site = pathlib.Path(sys.argv[1]).resolve()
assert pathlib.Path(kavu.__file__).resolve().parent == site, kavu.__file__
assert pathlib.Path(kavu._core.library_path()).resolve().parent == site
assert (site / "__init__.pyi").exists() and (site / "py.typed").exists()
assert kavu.caldat(2451545) == (2000, 1, 1)
PY
