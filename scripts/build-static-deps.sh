#!/usr/bin/env bash
# Builds the C libraries the shipped binaries link statically (libpng,
# libjpeg-turbo, libarchive with gzip only) from Debian's orig tarballs in
# DEPS/debs, so that the plug-in needs nothing a user's machine may lack:
#   windows  with the MinGW toolchain into DEPS/win-prefix (zlib from
#            Debian's libz-mingw-w64-dev)
#   linux    position-independent, into DEPS/linux-prefix (zlib built too:
#            Debian's static libraries cannot go into a shared object)
# Idempotent: a finished library is not rebuilt.
#   build-static-deps.sh DEPS windows|linux
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
deps=$(cd "$1" && pwd)
target=$2
log() { printf '[static-deps] %s\n' "$*" >&2; }
case "$target" in
  windows)
    prefix="$deps/win-prefix" work="$deps/win-build"
    cross=(-DCMAKE_TOOLCHAIN_FILE="$here/cmake/MinGW64.cmake"
           -DBREVONIX_MINGW_HEADERS="$deps/mingw12/usr/x86_64-w64-mingw32/include" -DBREVONIX_WIN_PREFIX="$prefix")
    ;;
  linux)
    prefix="$deps/linux-prefix" work="$deps/linux-build"
    cross=(-DCMAKE_POSITION_INDEPENDENT_CODE=ON)
    ;;
  *) echo "usage: build-static-deps.sh DEPS windows|linux" >&2; exit 2 ;;
esac
mkdir -p "$prefix/include" "$prefix/lib" "$work"

# build NAME TARBALL CMAKE-OPTIONS...
build() {
  local name=$1 tarball=$2; shift 2
  [ -f "$prefix/.$name-ready" ] && return 0
  log "building $name for $target"
  rm -rf "$work/$name"; mkdir -p "$work/$name/src"
  tar -xf "$tarball" -C "$work/$name/src" --strip-components=1
  cmake -S "$work/$name/src" -B "$work/$name/build" -G Ninja -DCMAKE_BUILD_TYPE=Release "${cross[@]}" \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR:STRING=lib -DCMAKE_INSTALL_INCLUDEDIR:STRING=include -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_POLICY_DEFAULT_CMP0074=NEW \
    -DZLIB_INCLUDE_DIR="$prefix/include" -DZLIB_LIBRARY="$prefix/lib/libz.a" \
    "$@" > "$work/$name/configure.log" 2>&1 || { tail -30 "$work/$name/configure.log" >&2; exit 1; }
  cmake --build "$work/$name/build" -j"$(nproc)" > "$work/$name/build.log" 2>&1 || { tail -30 "$work/$name/build.log" >&2; exit 1; }
  cmake --install "$work/$name/build" > /dev/null
  rm -rf "$work/$name"
  touch "$prefix/.$name-ready"
}

if [ "$target" = windows ]; then
  if [ ! -f "$prefix/lib/libz.a" ]; then
    cp /usr/x86_64-w64-mingw32/include/zlib.h /usr/x86_64-w64-mingw32/include/zconf.h "$prefix/include/"
    cp /usr/x86_64-w64-mingw32/lib/libz.a "$prefix/lib/"
  fi
else
  # zlib's own configure script: its CMake build wants files Debian's tarball drops.
  if [ ! -f "$prefix/.zlib-ready" ]; then
    log "building zlib for $target"
    rm -rf "$work/zlib"; mkdir -p "$work/zlib"
    tar -xf "$(ls "$deps"/debs/zlib_*.orig.tar.* | head -n1)" -C "$work/zlib" --strip-components=1
    (cd "$work/zlib" && CFLAGS="-O2 -fPIC" ./configure --static --prefix="$prefix" --libdir="$prefix/lib" > configure.log 2>&1 &&
       make -j"$(nproc)" libz.a > build.log 2>&1 && make install > /dev/null 2>&1) ||
      { tail -30 "$work/zlib/configure.log" "$work/zlib/build.log" >&2 2>/dev/null; exit 1; }
    rm -rf "$work/zlib" "$prefix"/lib/libz.so*
    touch "$prefix/.zlib-ready"
  fi
fi

build libpng "$(ls "$deps"/debs/libpng1.6_*.orig.tar.* | head -n1)" \
  -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF -DPNG_EXECUTABLES=OFF -DPNG_BUILD_ZLIB=OFF
build libjpeg "$(ls "$deps"/debs/libjpeg-turbo_*.orig.tar.* | head -n1)" \
  -DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DWITH_SIMD=OFF -DWITH_TURBOJPEG=OFF -DWITH_JAVA=OFF
build libarchive "$(ls "$deps"/debs/libarchive_*.orig.tar.* | head -n1)" \
  -DBUILD_SHARED_LIBS=OFF -DENABLE_ZLIB=ON -DENABLE_OPENSSL=OFF -DENABLE_MBEDTLS=OFF -DENABLE_NETTLE=OFF \
  -DENABLE_CNG=OFF -DENABLE_LIBB2=OFF -DENABLE_LZ4=OFF -DENABLE_LZO=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF \
  -DENABLE_BZip2=OFF -DENABLE_LIBXML2=OFF -DENABLE_EXPAT=OFF -DENABLE_PCREPOSIX=OFF -DENABLE_LibGCC=OFF \
  -DENABLE_XATTR=OFF -DENABLE_ACL=OFF -DENABLE_ICONV=OFF -DENABLE_TAR=OFF -DENABLE_CPIO=OFF -DENABLE_CAT=OFF \
  -DENABLE_TEST=OFF -DENABLE_COVERAGE=OFF -DENABLE_INSTALL=ON
# JUCE reads JPEG with libjpeg's internal declarations, which Debian installs too.
if [ ! -f "$prefix/include/jpegint.h" ]; then
  tar -xzf "$(ls "$deps"/debs/libjpeg-turbo_*.orig.tar.* | head -n1)" --wildcards -O '*/jpegint.h' > "$prefix/include/jpegint.h.part"
  mv "$prefix/include/jpegint.h.part" "$prefix/include/jpegint.h"
fi

# Only the static libarchive: the import library of its DLL (or the shared
# library) would be found first.
if [ -f "$prefix/lib/libarchive_static.a" ]; then
  mv -f "$prefix/lib/libarchive_static.a" "$prefix/lib/libarchive.a"
fi
rm -f "$prefix/lib/libarchive.dll.a" "$prefix"/bin/*archive*.dll "$prefix"/lib/libarchive.so*
log "ready ($prefix)"
