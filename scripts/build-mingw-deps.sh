#!/usr/bin/env bash
# Builds the static libraries the Windows leg links against, for mingw-w64
# (posix threads), from Debian's source packages:
#   - Boost.Thread and Boost.Chrono (the rest of Boost used here is header-only),
#   - Crypto++ (make static),
#   - OpenSSL's libcrypto only.
# Installs them into a cache folder named by a version tag that
# cmake/QvMingwDeps.cmake also uses, so a configured build finds them without
# options. A warm run (the cache folder holds a finished build of the same tag)
# does nothing.
#
# Usage: scripts/build-mingw-deps.sh [DEST]
#   DEST defaults to $QV_MINGW_DEPS, else /var/cache/quorvel-mingw/<tag>.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
TAG="$(sed -n 's/^set(QV_MINGW_DEPS_TAG "\([^"]*\)")$/\1/p' "$ROOT/cmake/QvMingwDeps.cmake")"
if [ -z "$TAG" ]; then
  echo "build-mingw-deps: no QV_MINGW_DEPS_TAG in cmake/QvMingwDeps.cmake" >&2
  exit 1
fi
DEST="${1:-${QV_MINGW_DEPS:-/var/cache/quorvel-mingw/$TAG}}"
STAMP="$DEST/.complete"

if [ -f "$STAMP" ] && [ "$(cat "$STAMP")" = "$TAG" ]; then
  echo "build-mingw-deps: $DEST is up to date"
  exit 0
fi

CROSS=x86_64-w64-mingw32
CC="$CROSS-gcc-posix"
CXX="$CROSS-g++-posix"
AR="$CROSS-ar"
RANLIB="$CROSS-ranlib"
for tool in "$CC" "$CXX" "$AR" "$RANLIB" apt-get dpkg-source tar make perl flock; do
  if ! command -v "$tool" >/dev/null; then
    echo "build-mingw-deps: $tool is missing (run scripts/install-deps.sh)" >&2
    exit 1
  fi
done
JOBS="$(nproc)"

# Downloaded source packages are kept beside the cache folders so that a
# rebuild (another tag, or a failed run) does not fetch them again.
CACHE_ROOT="$(dirname "$DEST")"
SRC="$CACHE_ROOT/sources"
mkdir -p "$CACHE_ROOT"

# One build at a time; a run that waited finds the other's result.
exec 9>"$CACHE_ROOT/.lock"
flock 9
if [ -f "$STAMP" ] && [ "$(cat "$STAMP")" = "$TAG" ]; then
  echo "build-mingw-deps: $DEST is up to date"
  exit 0
fi

# The newest file of a source package, by version.
latest() { compgen -G "$1" | sort -V | tail -n1; }
WORK="$(mktemp -d "${TMPDIR:-/tmp}/qv-mingw-deps.XXXXXX")"
trap 'rm -rf "$WORK"' EXIT
mkdir -p "$SRC"

# --- Source packages -------------------------------------------------------
have_sources() {
  compgen -G "$SRC/boost1.74_*.orig.tar.xz" >/dev/null &&
    compgen -G "$SRC/libcrypto++_*.dsc" >/dev/null &&
    compgen -G "$SRC/openssl_*.dsc" >/dev/null
}

if ! have_sources; then
  # A deb-src list of our own, against the same archive as the machine's list,
  # so the system's apt configuration stays as it is.
  MIRROR="http://deb.debian.org/debian"
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    m="$(awk '/^URIs:/ && $2 !~ /security/ {print $2; exit}' /etc/apt/sources.list.d/debian.sources)"
    if [ -n "$m" ]; then MIRROR="$m"; fi
  fi
  APT="$WORK/apt"
  mkdir -p "$APT/parts" "$APT/lists/partial"
  cat >"$APT/parts/quorvel-src.sources" <<EOF
Types: deb-src
URIs: $MIRROR
Suites: bookworm
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
  APT_OPTS=(-o "Dir::Etc::sourcelist=/dev/null" -o "Dir::Etc::sourceparts=$APT/parts"
            -o "Dir::State::Lists=$APT/lists" -o "APT::Sandbox::User=root")
  echo "build-mingw-deps: fetching source packages"
  apt-get "${APT_OPTS[@]}" -qq update
  (cd "$SRC" && apt-get "${APT_OPTS[@]}" -qq source --download-only boost1.74 libcrypto++ openssl)
fi

STAGE="$WORK/stage"
mkdir -p "$STAGE/lib" "$STAGE/include" "$STAGE/boost-include"
# Boost's headers are Debian's own; the folder holds nothing else, so adding it
# to the include path does not bring in glibc's headers.
ln -s /usr/include/boost "$STAGE/boost-include/boost"

# --- Boost.Thread and Boost.Chrono ------------------------------------------
echo "build-mingw-deps: Boost.Thread and Boost.Chrono"
BOOST_TAR="$(latest "$SRC/boost1.74_*.orig.tar.xz")"
mkdir -p "$WORK/boost"
tar -xf "$BOOST_TAR" -C "$WORK/boost" --strip-components=1 --wildcards \
  '*/libs/thread/src/*' '*/libs/chrono/src/*'
BOOST_FLAGS=(-O2 -std=c++17 -DNDEBUG -isystem "$STAGE/boost-include"
             -DBOOST_THREAD_BUILD_LIB -DBOOST_THREAD_WIN32 -DBOOST_THREAD_USES_CHRONO
             -DBOOST_CHRONO_STATIC_LINK -DBOOST_USE_WINDOWS_H -DWIN32_LEAN_AND_MEAN
             -DBOOST_ALL_NO_LIB -D_WIN32_WINNT=0x0601)
mkdir -p "$WORK/boost/obj/thread" "$WORK/boost/obj/chrono"
pids=()
for f in win32/thread.cpp win32/tss_dll.cpp win32/tss_pe.cpp win32/thread_primitives.cpp \
         future.cpp; do
  "$CXX" "${BOOST_FLAGS[@]}" -c "$WORK/boost/libs/thread/src/$f" \
    -o "$WORK/boost/obj/thread/$(basename "$f" .cpp).o" &
  pids+=($!)
done
for f in chrono.cpp thread_clock.cpp process_cpu_clocks.cpp; do
  "$CXX" "${BOOST_FLAGS[@]}" -c "$WORK/boost/libs/chrono/src/$f" \
    -o "$WORK/boost/obj/chrono/$(basename "$f" .cpp).o" &
  pids+=($!)
done
for p in "${pids[@]}"; do wait "$p"; done
"$AR" rcs "$STAGE/lib/libboost_thread.a" "$WORK/boost/obj/thread/"*.o
"$AR" rcs "$STAGE/lib/libboost_chrono.a" "$WORK/boost/obj/chrono/"*.o

# --- Crypto++ -------------------------------------------------------------
echo "build-mingw-deps: Crypto++"
(cd "$WORK" && dpkg-source --no-check -x "$(latest "$SRC/libcrypto++_*.dsc")" \
   cryptopp >/dev/null)
make -C "$WORK/cryptopp" -s -j"$JOBS" static \
  CXX="$CXX" AR="$AR" RANLIB="$RANLIB" CXXFLAGS="-DNDEBUG -O2" >"$WORK/cryptopp.log" 2>&1 ||
  { tail -n 40 "$WORK/cryptopp.log" >&2; exit 1; }
# Debian's patches name the archive libcrypto++.a; upstream's is libcryptopp.a.
for a in libcryptopp.a libcrypto++.a; do
  if [ -f "$WORK/cryptopp/$a" ]; then cp "$WORK/cryptopp/$a" "$STAGE/lib/libcryptopp.a"; fi
done
# Installed as <cryptopp/...>, the way Debian's package lays out its headers.
mkdir -p "$STAGE/include/cryptopp"
cp "$WORK/cryptopp/"*.h "$STAGE/include/cryptopp/"

# --- OpenSSL libcrypto ------------------------------------------------------
echo "build-mingw-deps: OpenSSL libcrypto"
(cd "$WORK" && dpkg-source --no-check -x "$(latest "$SRC/openssl_*.dsc")" \
   openssl >/dev/null)
(
  cd "$WORK/openssl"
  ./Configure mingw64 no-shared no-asm no-tests no-dso no-engine \
    --cross-compile-prefix="$CROSS-" CC=gcc-posix CXX=g++-posix \
    --prefix="$STAGE" --libdir=lib >"$WORK/openssl.log" 2>&1
  make -j"$JOBS" build_generated >>"$WORK/openssl.log" 2>&1
  make -j"$JOBS" libcrypto.a >>"$WORK/openssl.log" 2>&1
) || { tail -n 40 "$WORK/openssl.log" >&2; exit 1; }
cp "$WORK/openssl/libcrypto.a" "$STAGE/lib/"
cp -r "$WORK/openssl/include/openssl" "$STAGE/include/"

# --- Install --------------------------------------------------------------
echo "$TAG" >"$STAGE/.complete"
rm -rf "$DEST.tmp" "$DEST"
mv "$STAGE" "$DEST.tmp"
mv "$DEST.tmp" "$DEST"
echo "build-mingw-deps: installed into $DEST"
