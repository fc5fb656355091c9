#!/usr/bin/env bash
# Installs every Debian package the project needs to build and test both legs.
# Idempotent; runs as root or through sudo.
set -euo pipefail

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

PACKAGES=(
  build-essential cmake ninja-build pkg-config
  libboost-dev libboost-system-dev libboost-thread-dev libboost-date-time-dev
  libcrypto++-dev libssl-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev clang-format
  # Windows leg: mingw-w64 cross compiler, IDL compiler, Wine
  g++-mingw-w64-x86-64-posix mingw-w64-tools wine wine64 libwine-dev
  # Wine's preloader reserves the Windows address ranges before anything else
  # is mapped. Without it the randomly placed heap of the loader lands on the
  # shared user data page about once in 2000 starts, and the program exits
  # at once, or crashes later, without a word.
  wine64-preloader
  debian-archive-keyring xz-utils
  # scripts/build-mingw-deps.sh: unpacks Debian source packages, runs OpenSSL's Configure
  dpkg-dev perl
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "install-deps: all packages present"
fi
