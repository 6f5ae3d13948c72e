#!/bin/sh
# Installs the built library into a scratch prefix, then builds and runs a C
# consumer once through find_package(kavu) and once through pkg-config.
#
# The prefix always holds a space, wherever the build tree lies, so that both
# ways are proven on such a path.  pkg-config escapes the space with a
# backslash; the shell must parse its output (eval here, or a make
# recipe's $(shell ...)) instead of splitting it at blanks.
set -eu
build=$1 src=$2 work=$3
prefix="$work/scratch prefix"
rm -rf "$work"; mkdir -p "$work"
cmake --install "$build" --prefix "$prefix" > "$work/install.log"
# The library directory is the one holding pkgconfig/kavu.pc (the Python
# package under the prefix carries a copy of libkavu.so.1 too).
libdir=$(dirname "$(dirname "$(find "$prefix" -name kavu.pc | head -n1)")")

cmake -S "$src" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" > "$work/configure.log"
cmake --build "$work/cmake-build" > "$work/build.log"
LD_LIBRARY_PATH="$libdir" "$work/cmake-build/consumer"

PKG_CONFIG_PATH="$libdir/pkgconfig"
export PKG_CONFIG_PATH
flags=$(pkg-config --cflags --libs kavu)
eval "cc -o \"\$work/pc-consumer\" \"\$src/consumer.c\" $flags"
LD_LIBRARY_PATH="$libdir" "$work/pc-consumer"
