#!/usr/bin/env bash
# The layer check passes on this checkout, and fails, naming the file and the include, on a copy into
# which an include against the floors is planted: up a floor, between siblings, from the platform.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
check="$root/scripts/check-layers.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

bash "$check" "$root" >/dev/null

plant() {  # plant FILE INCLUDE EXPECTED-TEXT
  rm -rf "$work/tree" && mkdir -p "$work/tree"
  (cd "$root" && cp -r --parents sdk platform vendor viewer tools "$work/tree/")
  printf '#include "%s"\n' "$2" >>"$work/tree/$1"
  if bash "$check" "$work/tree" 2>"$work/err"; then
    echo "FAIL: $1 including $2 passed the check" >&2
    exit 1
  fi
  grep -qF "$1:" "$work/err" && grep -qF "$3" "$work/err" || {
    echo "FAIL: the complaint for $1 including $2 does not say '$3':" >&2
    cat "$work/err" >&2
    exit 1
  }
}

plant sdk/core/notify.cpp sdk/api/exports_global.cpp "core may include only floors below it"
plant sdk/net/net_text.cpp sdk/stream/interleaved.h "net may include only floors below it"
plant sdk/record/recorder.cpp sdk/video/display.h "record may include only floors below it"
plant sdk/video/display.cpp sdk/audio/sound.h "video may include only floors below it"
plant sdk/stream/source.cpp tests/support/fake_source.h "from above the SDK"
plant platform/wave/wave.cpp sdk/core/client_record.h "only the public header"
plant tools/tovexplay/main.cpp sdk/core/sdk_state.h "only the public header"
echo "layer check: passes here, fails on every planted include"
