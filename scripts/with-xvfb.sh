#!/usr/bin/env bash
# Runs a command under an Xvfb server of its own. Xvfb chooses a free display number itself
# (-displayfd), so any number of these can run in parallel. TOVEX_XVFB_DEPTH sets the depth (24).
set -u
depth=${TOVEX_XVFB_DEPTH:-24}
size=${TOVEX_XVFB_SIZE:-1920x1080}
fifo=$(mktemp -u "${TMPDIR:-/tmp}/xvfb.XXXXXX")
mkfifo "$fifo"
Xvfb -displayfd 3 -screen 0 "${size}x${depth}" -nolisten tcp -noreset 3>"$fifo" 2>/dev/null &
xpid=$!
read -r -t 20 num <"$fifo"
rm -f "$fifo"
if [ -z "${num:-}" ]; then
  echo "with-xvfb: Xvfb did not start" >&2
  kill "$xpid" 2>/dev/null
  exit 1
fi
export DISPLAY=":$num"
"$@"
rc=$?
kill "$xpid" 2>/dev/null
wait "$xpid" 2>/dev/null
exit $rc
