#!/bin/sh
# Installs the package the way a user does, offline, and runs the Python
# test suite against the installed copy:
#   python3 -m venv --system-site-packages V
#   V/bin/pip install --no-index --no-build-isolation <clone>
#
#   venv_install.sh SOURCE_DIR WORK_DIR PYTHON
#
# The clone is a copy of SOURCE_DIR's files as a fresh clone has them (git's
# tracked and not-ignored files; no build trees), in a directory whose name
# has a space.  pip gets no index, so nothing can be downloaded.
set -eu
src=$1 work=$2 python=$3
rm -rf "$work"
clone="$work/fresh clone"
mkdir -p "$clone"
if git -C "$src" rev-parse --is-inside-work-tree > /dev/null 2>&1; then
  (cd "$src" && git ls-files -z --cached --others --exclude-standard |
     xargs -0 cp --parents -t "$clone")
else
  (cd "$src" && tar --exclude='./build*' --exclude=./demo-out -cf - .) | (cd "$clone" && tar -xf -)
fi

"$python" -m venv --system-site-packages "$work/V"
PIP_NO_INDEX=1 PIP_DISABLE_PIP_VERSION_CHECK=1 \
  "$work/V/bin/pip" install -q --no-index --no-build-isolation "$clone" > "$work/pip.log" 2>&1 ||
  { tail -n 40 "$work/pip.log"; exit 1; }

# The installed package, not the build tree's, with its own libkavu.
cd "$work"
unset PYTHONPATH
"$work/V/bin/python" - "$work/V" << 'PY'
import pathlib, sys
import kavu
venv = pathlib.Path(sys.argv[1]).resolve()
for path in (kavu.__file__, kavu._core.library_path()):
    assert venv in pathlib.Path(path).resolve().parents, path
assert kavu.julday(2000, 1, 1) == 2451545
print("installed kavu", kavu.__version__, "at", pathlib.Path(kavu.__file__).parent)
PY
# The console scripts of archive reprocessing and its page, installed with the package.
"$work/V/bin/kavu-reprocess" --help > /dev/null
"$work/V/bin/kavu-report" --help > /dev/null
# The map command, and satpy finding the reader and the composites through
# the installed package's entry points alone.
"$work/V/bin/kavu-map" --help > /dev/null
env -u SATPY_CONFIG_PATH "$work/V/bin/python" -W ignore - << 'PY'
from satpy.readers import configs_for_reader
from satpy._config import get_entry_points_config_dirs
found = [c for configs in configs_for_reader("kavu_l1b") for c in configs]
assert any(c.endswith("readers/kavu_l1b.yaml") for c in found), found
assert any(d.endswith("kavu/satpy/etc") for d in get_entry_points_config_dirs("satpy.composites")), "composites"
PY
PYTHONDONTWRITEBYTECODE=1 "$work/V/bin/python" -m pytest -q -p no:cacheprovider \
  --rootdir "$clone/tests/python" "$clone/tests/python"
