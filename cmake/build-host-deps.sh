#!/usr/bin/env bash
# Builds the libraries of the Linux packager (qvrpack for the build machine,
# x86-64) from the same upstream sources in Debian's source packages that
# cmake/build-deps.sh builds for Windows: Lua 5.2, the 7-Zip C encoder and
# reader, zlib. Into a cache outside the repository:
#   $QVR_DEPS_CACHE/host-<key>/{include,lib}
# The key covers this script, the host compiler and the source package
# versions. Prints the prefix on stdout (last line).
set -euo pipefail

cache=${QVR_DEPS_CACHE:-$HOME/.cache/qvr-deps}
CC=${HOST_CC:-cc}
AR=${HOST_AR:-ar}

log() { printf '[host-deps] %s\n' "$*" >&2; }
srcver() { apt-cache showsrc "$1" 2>/dev/null | awk '/^Version:/{print $2; exit}'; }

SRC_PKGS=(lua5.2 7zip zlib)
key_input=$( {
  cat "$0"
  $CC --version | head -1
  # Flags given with the compiler (a sanitized build for the fuzz targets) make
  # a build of their own.
  [ "$CC" = cc ] || echo "$CC"
  for p in "${SRC_PKGS[@]}"; do echo "$p $(srcver "$p")"; done
} )
key=$(printf '%s' "$key_input" | sha1sum | cut -c1-16)
prefix="$cache/host-$key"
if [ -f "$prefix/.complete" ]; then
  log "cached: $prefix"
  echo "$prefix"
  exit 0
fi

work="$cache/work-host-$key"
rm -rf "$work" "$prefix"
mkdir -p "$work" "$prefix/include" "$prefix/lib"
fetch() {
  mkdir -p "$work/$1"
  (cd "$work/$1" && apt-get source --download-only -qq "$1" >&2)
}
orig_tarball() { ls "$work/$1"/*.orig.tar.* | head -1; }
# No folder of the build machine in the objects.
prefix_map() { echo "-ffile-prefix-map=$1/=deps/"; }

# ---- Lua 5.2: the compiler and the dumper (the packager compiles scripts) ---
log "Lua 5.2"
fetch lua5.2
mkdir -p "$work/lua" && tar -xf "$(orig_tarball lua5.2)" -C "$work/lua" --strip-components=1
(
  cd "$work/lua/src"
  objs=()
  for f in *.c; do
    case $f in lua.c|luac.c) continue;; esac
    $CC -O2 -fPIC $(prefix_map "$work/lua") -DLUA_COMPAT_ALL -DLUA_USE_POSIX -c "$f" -o "${f%.c}.o"
    objs+=("${f%.c}.o")
  done
  $AR rcs "$prefix/lib/liblua52.a" "${objs[@]}"
  mkdir -p "$prefix/include/lua52"
  cp lua.h luaconf.h lualib.h lauxlib.h "$prefix/include/lua52/"
  [ -f lua.hpp ] && cp lua.hpp "$prefix/include/lua52/" || cp ../etc/lua.hpp "$prefix/include/lua52/"
)

# ---- 7-Zip C: LZMA2 encoder, x86 and BCJ2 converters, CRC, the 7z reader ---
# The encoder single-threaded (-DZ7_ST), as for Windows: the packager runs its
# blocks side by side itself.
log "7-Zip C encoder and reader"
fetch 7zip
mkdir -p "$work/7zip"
tar -xf "$(orig_tarball 7zip)" -C "$work/7zip"
cdir=$(dirname "$(find "$work/7zip" -path '*/C/7zDec.c' | head -1)")
(
  cd "$cdir"
  objs=()
  for f in 7zAlloc.c 7zArcIn.c 7zBuf.c 7zBuf2.c 7zCrc.c 7zCrcOpt.c 7zDec.c 7zStream.c Bcj2.c Bra.c Bra86.c \
           BraIA64.c CpuArch.c Delta.c Lzma2Dec.c LzmaDec.c Alloc.c Bcj2Enc.c LzFind.c LzFindOpt.c LzmaEnc.c Lzma2Enc.c; do
    [ -f "$f" ] || { log "missing $f in 7zip C/"; exit 1; }
    $CC -O2 -fPIC $(prefix_map "$work/7zip") -DZ7_ST -D_7ZIP_PPMD_SUPPPORT_OFF -DZ7_PPMD_SUPPORT_OFF \
      -c "$f" -o "${f%.c}.o"
    objs+=("${f%.c}.o")
  done
  $AR rcs "$prefix/lib/lib7z.a" "${objs[@]}"
  mkdir -p "$prefix/include/7zip"
  cp ./*.h "$prefix/include/7zip/"
)

# ---- zlib: deflate for the skin package, inflate for its check --------------
log "zlib"
fetch zlib
mkdir -p "$work/zlib" && tar -xf "$(orig_tarball zlib)" -C "$work/zlib" --strip-components=1
(
  cd "$work/zlib"
  objs=()
  for f in adler32.c compress.c crc32.c deflate.c infback.c inffast.c inflate.c inftrees.c trees.c uncompr.c \
           zutil.c; do
    $CC -O2 -fPIC $(prefix_map "$work/zlib") -D_LARGEFILE64_SOURCE=1 -c "$f" -o "${f%.c}.o"
    objs+=("${f%.c}.o")
  done
  $AR rcs "$prefix/lib/libz.a" "${objs[@]}"
  mkdir -p "$prefix/include/zlib"
  cp zlib.h zconf.h "$prefix/include/zlib/"
)

rm -rf "$work"
touch "$prefix/.complete"
log "built: $prefix"
echo "$prefix"
