#!/usr/bin/env bash
# The shared library shows the KVNET_* exports and nothing else of its internals.
set -eu
lib=$1
syms=$(nm -D --defined-only "$lib" | awk '{print $3}')
[ -n "$syms" ] || { echo "no exported symbols in $lib"; exit 1; }
others=$(printf '%s\n' "$syms" | grep -v '^KVNET_' || true)
if [ -n "$others" ]; then
  echo "internal symbols are visible:"; printf '%s\n' "$others" | head -20; exit 1
fi
for want in KVNET_Startup KVNET_Cleanup KVNET_SetWaitTime KVNET_GetClientState KVNET_Log KVNET_SetLogCallback; do
  printf '%s\n' "$syms" | grep -qx "$want" || { echo "missing export $want"; exit 1; }
done
