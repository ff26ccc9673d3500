#!/usr/bin/env bash
# Installs the client library from a build tree into a fresh prefix and builds programs against
# it the ways users do: pkg-config (shared and static) and find_package(OmbrixClient).
# Usage: install_test.sh BUILD_DIR CONSUMER_SOURCE_DIR
set -euo pipefail
build=$1
source=$2
work=$(mktemp -d /tmp/ombrix-install-XXXXXX)
trap 'rm -rf "$work"' EXIT
export OS2EMU_ROOT="$work/root"
cmake --install "$build" --prefix "$work/prefix" >/dev/null
export PKG_CONFIG_PATH="$work/prefix/lib/pkgconfig"
# The prefix as it was given, no path that climbs out of the pkg-config folder.
includes=$(pkg-config --cflags-only-I ombrix-client)
[ "${includes% }" = "-I$work/prefix/include" ] || { echo "pkg-config gives $includes" >&2; exit 1; }
cc -o "$work/c_shared" "$source/consumer.c" $(pkg-config --cflags --libs ombrix-client) \
  -Wl,-rpath,"$work/prefix/lib"
cc -o "$work/c_static" "$source/consumer.c" -static-libgcc \
  $(pkg-config --cflags ombrix-client) "$work/prefix/lib/libombrix-client.a" \
  $(pkg-config --static --libs-only-l ombrix-client | sed 's/-lombrix-client//')
cmake -S "$source" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$work/prefix" \
  -DCMAKE_BUILD_RPATH="$work/prefix/lib" >/dev/null
cmake --build "$work/cmake" >/dev/null
cmake -S "$source/../consumer_c" -B "$work/cmake_c" -DCMAKE_PREFIX_PATH="$work/prefix" \
  -DCMAKE_BUILD_RPATH="$work/prefix/lib" >/dev/null
cmake --build "$work/cmake_c" >/dev/null
for program in "$work/c_shared" "$work/c_static" "$work/cmake/consumer_shared" \
               "$work/cmake/consumer_static" \
               "$work/cmake_c/consumer_c_static" "$work/cmake_c/consumer_c_shared"; do
  "$program" >/dev/null || { echo "failed: ${program#"$work"/}" >&2; exit 1; }
done
if nm -D --defined-only "$work/prefix/lib/libombrix-client.so" | grep -v ' Ombrix' | grep -q ' T '; then
  echo "the shared library exports more than the C interface" >&2
  exit 1
fi
echo "installed library builds and links: pkg-config shared and static, CMake shared and static, from C++ and from C"
