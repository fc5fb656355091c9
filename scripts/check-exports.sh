#!/usr/bin/env bash
# Compares the names a built library exports with the expected list, name by
# name (demangled, whole signatures), and prints both differences.
#
# Usage: scripts/check-exports.sh linux|windows LIBRARY LIST
#
# LIST holds one demangled name a line, as the Linux build spells it; "#"
# starts a comment. A line that begins with "[linux] " or "[windows] " holds
# for that leg only. The Windows names are read in the Linux spelling: the
# 64-bit integer is "unsigned long" and the API's text unit "char16_t".
set -euo pipefail

leg="$1" lib="$2" list="$3"
[ -f "$lib" ] || { echo "check-exports: $lib was not built" >&2; exit 1; }

actual="$(mktemp)" expected="$(mktemp)"
trap 'rm -f "$actual" "$expected"' EXIT

case "$leg" in
  linux)
    # Defined dynamic symbols; the version node itself is not a name.
    nm -D --defined-only "$lib" | awk '$2 != "A" { print $3 }' | sed 's/@.*$//' |
      c++filt | sort -u >"$actual"
    ;;
  windows)
    x86_64-w64-mingw32-objdump -p "$lib" |
      sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' |
      sed -n 's/^[[:space:]]*\[[[:space:]]*[0-9]*\][[:space:]]*//p' |
      x86_64-w64-mingw32-c++filt |
      sed -e 's/unsigned long long/unsigned long/g' -e 's/wchar_t/char16_t/g' | sort -u >"$actual"
    ;;
  *)
    echo "check-exports: unknown leg $leg" >&2
    exit 2
    ;;
esac

other=windows
[ "$leg" = windows ] && other=linux
sed -e 's/[[:space:]]*#.*$//' -e '/^[[:space:]]*$/d' "$list" | grep -v "^\[$other\] " |
  sed "s/^\[$leg\] //" | sort -u >"$expected"

missing="$(comm -13 "$actual" "$expected")"
extra="$(comm -23 "$actual" "$expected")"
if [ -n "$missing" ] || [ -n "$extra" ]; then
  [ -z "$missing" ] || printf 'check-exports: %s does not export:\n%s\n' "$lib" "$missing" >&2
  [ -z "$extra" ] || printf 'check-exports: %s exports names not in %s:\n%s\n' "$lib" "$list" "$extra" >&2
  exit 1
fi
echo "check-exports: $(basename "$lib") exports exactly the $(wc -l <"$expected") names of the list"
