#!/bin/sh
# Installs the built tree into a scratch prefix, then builds a C consumer of
# both libraries once through find_package(kavu) and once through
# pkg-config, and a Fortran one through find_package(kavu COMPONENTS
# fortran), and runs them and the installed command without
# LD_LIBRARY_PATH: installed files find their libraries through their run
# paths, which are relative ($ORIGIN), so the prefix also runs after a move.
#   run.sh BUILD_DIR CONSUMER_SOURCE WORK_DIR HAVE_TOOLS(0|1) HAVE_FORTRAN(0|1)
#
# The prefix always holds a space, wherever the build tree lies, so that both
# ways are proven on such a path.  pkg-config escapes the space with a
# backslash; the shell must parse its output (eval here, or a make
# recipe's $(shell ...)) instead of splitting it at blanks.
set -eu
build=$1 src=$2 work=$3 tools=$4 fortran=$5
prefix="$work/scratch prefix"
rm -rf "$work"; mkdir -p "$work"
cmake --install "$build" --prefix "$prefix" > "$work/install.log"
unset LD_LIBRARY_PATH
# The library directory is the one holding pkgconfig/kavu.pc (the Python
# package under the prefix carries a copy of libkavu.so.1 too).
libdir=$(dirname "$(dirname "$(find "$prefix" -name kavu.pc | head -n1)")")
for pc in kavu kavu_l1b; do
  [ -f "$libdir/pkgconfig/$pc.pc" ] || { echo "$pc.pc not installed"; exit 1; }
done

# Every installed program and library searches only relative to itself.
find "$prefix" -type f \( -name '*.so*' -o -path '*/bin/*' \) | while read -r f; do
  runpath=$(readelf -d "$f" 2>/dev/null | sed -n 's/.*(R\(UN\)\{0,1\}PATH).*\[\(.*\)\]/\2/p')
  case "$runpath" in
    ''|'$ORIGIN'|'$ORIGIN/'*) ;;
    *) echo "$f: run path $runpath is not relative to \$ORIGIN"; exit 1 ;;
  esac
done

cmake -S "$src" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" > "$work/configure.log"
cmake --build "$work/cmake-build" > "$work/build.log"
"$work/cmake-build/consumer"

# A program built with pkg-config outside the system's library directories
# names the directory for the loader itself (or the system's ldconfig does).
PKG_CONFIG_PATH="$libdir/pkgconfig"
export PKG_CONFIG_PATH
flags=$(pkg-config --cflags --libs kavu_l1b)
eval "cc -o \"\$work/pc-consumer\" \"\$src/consumer.c\" $flags -Wl,-rpath,\"\$libdir\""
"$work/pc-consumer"

if [ "$fortran" = 1 ]; then
  cmake -S "$src/fortran" -B "$work/fortran-build" -DCMAKE_PREFIX_PATH="$prefix" \
    > "$work/fortran-configure.log"
  cmake --build "$work/fortran-build" > "$work/fortran-build.log"
  "$work/fortran-build/fortran_consumer"
fi

# The command loads the libraries beside it, also once the prefix has moved.
if [ "$tools" = 1 ]; then
  for where in "$prefix" "$work/moved prefix"; do
    [ -d "$where" ] || mv "$prefix" "$where"
    "$where/bin/kavu" --version > "$work/version.txt"
    for lib in libkavu.so.1 libkavu_l1b.so.1; do
      grep -qF -e "$where/bin/../lib/$lib" -e "$where/lib/$lib" "$work/version.txt" ||
        { echo "kavu in $where does not load its $lib:"; cat "$work/version.txt"; exit 1; }
    done
  done
fi
