#!/usr/bin/env bash
# Fails when an include leans against the SDK's floors (docs/ARCHITECTURE.md):
#   sdk/exports.h                      the public header, included from anywhere
#   core < net < stream < video | audio | record | control | onvif < api
# A folder includes its own files and those of lower floors only; the five folders of the same floor
# never include each other. platform/, vendor/, viewer/ and tools/ include nothing of sdk/ but the
# public header (the viewer and the tools are hosts of the SDK), and sdk/ includes nothing of viewer/,
# tools/, tests/ or bench/.
# Usage: check-layers.sh [ROOT]   (ROOT: a checkout, the current one by default)
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$root"

floor() {
  case $1 in
    core) echo 0 ;; net) echo 1 ;; stream) echo 2 ;;
    video | audio | record | control | onvif) echo 3 ;;
    api) echo 4 ;;
    *) echo "" ;;
  esac
}

status=0
complain() { echo "$1: $2" >&2; status=1; }

while IFS= read -r file; do
  dir=${file#sdk/}; dir=${dir%%/*}
  own=$(floor "$dir")
  if [ -z "$own" ]; then complain "$file" "sdk/$dir is not a floor of the SDK"; continue; fi
  while IFS=: read -r line target; do
    case $target in
      sdk/exports.h) ;;
      sdk/*/*)
        to=${target#sdk/}; to=${to%%/*}
        their=$(floor "$to")
        if [ -z "$their" ]; then complain "$file:$line" "includes $target, outside the floors"
        elif [ "$to" != "$dir" ] && [ "$their" -ge "$own" ]; then
          complain "$file:$line" "includes $target: $dir may include only floors below it"
        fi ;;
      viewer/* | tools/* | tests/* | bench/*) complain "$file:$line" "includes $target from above the SDK" ;;
    esac
  done < <(grep -noE '^[[:space:]]*#[[:space:]]*include[[:space:]]+"[^"]+"' "$file" | sed -E 's/^([0-9]+):.*"([^"]+)"/\1:\2/')
done < <(find sdk -mindepth 2 -type f \( -name '*.h' -o -name '*.cpp' \) | sort)

while IFS= read -r file; do
  while IFS=: read -r line target; do
    case $target in
      sdk/exports.h) ;;
      sdk/*) complain "$file:$line" "includes $target: only the public header is below this folder" ;;
    esac
  done < <(grep -noE '^[[:space:]]*#[[:space:]]*include[[:space:]]+"[^"]+"' "$file" | sed -E 's/^([0-9]+):.*"([^"]+)"/\1:\2/')
done < <(find platform vendor viewer tools -type f \( -name '*.h' -o -name '*.cpp' -o -name '*.c' \) 2>/dev/null | sort)

[ $status = 0 ] && echo "check-layers: every include leans down"
exit $status
