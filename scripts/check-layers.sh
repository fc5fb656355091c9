#!/usr/bin/env bash
# Checks the library's layer rule (the top of client/CMakeLists.txt): every include of a
# library header from client/src names a folder the including file's layer
# may reach. Prints each include that breaks the rule and exits 1 if any does.
set -euo pipefail
cd "$(dirname "$0")/../client/src"

# The layers a file of the given folder may include, besides its own folder.
allowed() {
  case "$1" in
    base) echo "" ;;
    wire) echo "base" ;;
    net | requests | streams) echo "base wire net requests streams core" ;;
    families/*) echo "base wire net requests streams core" ;;
    core) echo "base wire net requests streams core families" ;;
    classes) echo "base wire net requests streams core families" ;;
    *) echo "?" ;;
  esac
}

status=0
while IFS= read -r file; do
  dir=$(dirname "$file")
  dir=${dir#./}
  ok=$(allowed "$dir")
  if [ "$ok" = "?" ]; then
    echo "check-layers: $file is in no layer"
    status=1
    continue
  fi
  while IFS= read -r target; do
    target_dir=$(dirname "$target")
    [ "$target_dir" = "$dir" ] && continue
    # The platform layer is a library of its own, below all of these.
    [ "$target_dir" = qvplatform ] && continue
    fits=0
    for layer in $ok; do
      case "$target_dir" in
        "$layer" | "$layer"/*) fits=1 ;;
      esac
    done
    if [ "$fits" -eq 0 ]; then
      echo "check-layers: $file includes $target"
      status=1
    fi
  done < <(sed -n 's/^#include "\([a-z]*\/[^"]*\)".*/\1/p' "$file")
done < <(find . -name '*.cpp' -o -name '*.h' | sed 's|^\./||' | sort)
[ "$status" -eq 0 ] && echo "check-layers: every include keeps to its layer"
exit "$status"
