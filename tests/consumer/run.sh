#!/bin/sh
# Installs the built library into a scratch prefix, then builds and runs a C
# consumer once through find_package(kavu) and once through pkg-config.
set -eu
build=$1 src=$2 work=$3
rm -rf "$work"; mkdir -p "$work"
cmake --install "$build" --prefix "$work/prefix" > "$work/install.log"
# The library directory is the one holding pkgconfig/kavu.pc (the Python
# package under the prefix carries a copy of libkavu.so.1 too).
libdir=$(dirname "$(dirname "$(find "$work/prefix" -name kavu.pc | head -n1)")")

cmake -S "$src" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$work/prefix" > "$work/configure.log"
cmake --build "$work/cmake-build" > "$work/build.log"
LD_LIBRARY_PATH="$libdir" "$work/cmake-build/consumer"

PKG_CONFIG_PATH="$libdir/pkgconfig" 
export PKG_CONFIG_PATH
cc -o "$work/pc-consumer" "$src/consumer.c" $(pkg-config --cflags --libs kavu)
LD_LIBRARY_PATH="$libdir" "$work/pc-consumer"
