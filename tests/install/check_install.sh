#!/bin/sh
# Installs the build into a fresh prefix inside the build tree and builds the
# consumer against it, once through find_package and once through pkg-config.
# Arguments: cmake, build dir, this directory, C compiler, linker flags.
set -eu
cmake=$1 build=$2 here=$3 cc=$4 ldflags=${5:-}
work=$build/install-check
prefix=$work/prefix
rm -rf "$work"
"$cmake" --install "$build" --prefix "$prefix" >/dev/null

for f in bin/vozidu bin/vozidu-bench include/vozidu/vozidu.h share/man/man1/vozidu.1 share/man/man1/vozidu-bench.1; do
  [ -e "$prefix/$f" ] || { echo "not installed: $f"; exit 1; }
done
for f in bin/vzip bin/vzcat bin/vzless bin/vzgrep bin/vzdiff bin/vzcmp share/man/man1/vzip.1 \
  share/man/man1/vzcat.1 share/man/man1/vzless.1 share/man/man1/vzgrep.1 share/man/man1/vzdiff.1 \
  share/man/man1/vzcmp.1 share/vozidu/vozidu.magic share/doc/vozidu/LICENSE; do
  [ -e "$prefix/$f" ] || { echo "not installed: $f"; exit 1; }
done
# The pages of the second names are links, which man -l reads anywhere.
for page in vzcat.1:vzip.1 vzcmp.1:vzdiff.1; do
  [ "$(readlink "$prefix/share/man/man1/${page%%:*}")" = "${page#*:}" ] || { echo "${page%%:*} is not a link"; exit 1; }
done
[ -x "$prefix/bin/vzgrep" ] || { echo "vzgrep is not executable"; exit 1; }
# The installed scripts run the vzip beside them, which is not on PATH.
[ "$(echo installed | "$prefix/bin/vzip" | PATH=/usr/bin:/bin "$prefix/bin/vzgrep" -c installed)" = 1 ] ||
  { echo "installed vzgrep does not find its vzip"; exit 1; }
[ "$(echo installed | "$prefix/bin/vzip" | "$prefix/bin/vzcat")" = installed ] || { echo "installed vzip and vzcat do not round-trip"; exit 1; }
libdir=$(dirname "$(find "$prefix" -name libvozidu.a | head -n 1)")
[ -e "$libdir/libvozidu.so" ] || { echo "no shared library next to the static one"; exit 1; }

# CMake package.
"$cmake" -S "$here" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_COMPILER="$cc" \
  -DCMAKE_EXE_LINKER_FLAGS="$ldflags" >/dev/null
"$cmake" --build "$work/cmake" >/dev/null
"$work/cmake/consumer"
"$work/cmake/consumer_static"
if command -v readelf >/dev/null 2>&1; then
  readelf -d "$work/cmake/consumer" | grep -q 'NEEDED.*libvozidu\.so' || { echo "consumer not linked with the shared library"; exit 1; }
  readelf -d "$work/cmake/consumer_static" | grep -q 'NEEDED.*libvozidu' && { echo "static consumer needs the shared library"; exit 1; }
fi

# pkg-config.
if ! command -v pkg-config >/dev/null 2>&1; then
  echo "pkg-config is not installed"
  exit 77
fi
export PKG_CONFIG_PATH="$libdir/pkgconfig"
[ "$(pkg-config --modversion vozidu)" = 0.2.0 ] || { echo "wrong version from pkg-config"; exit 1; }
# shellcheck disable=SC2046
"$cc" -o "$work/consumer_pc" "$here/consumer.c" $(pkg-config --cflags --libs vozidu) $ldflags
LD_LIBRARY_PATH="$libdir" "$work/consumer_pc"
echo "installed tree works with find_package and pkg-config"
