#!/usr/bin/env bash
# Runs every fuzz_* program of BIN for SECONDS seconds each, on a fresh copy of its seed corpus
# (CORPUS/<name>/), so that the repository's seeds stay as they are. A finding stops the run: the
# input is left in the working folder (printed) and the script exits non-zero.
# Usage: run.sh BIN CORPUS SECONDS
set -euo pipefail
bin=$(cd "$1" && pwd) corpus=$(cd "$2" && pwd) seconds=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/tovex-fuzz.XXXXXX")
status=0
for program in "$bin"/fuzz_*; do
  name=$(basename "$program"); name=${name#fuzz_}
  mkdir -p "$work/$name/corpus" "$work/$name/findings"
  # Seeds: corpus/<name>/, or corpus/<name without its last _word>/ (corpus/alarm/ for alarm_file).
  for seeds in "$corpus/$name" "$corpus/${name%_*}"; do
    if [ -d "$seeds" ]; then cp -r "$seeds/." "$work/$name/corpus/"; break; fi
  done
  log="$work/$name/log"
  if ! (cd "$work/$name/findings" && "$program" -max_total_time="$seconds" -print_final_stats=1 \
          -timeout=10 -rss_limit_mb=4096 "$work/$name/corpus") >"$log" 2>&1; then
    echo "fuzz_$name: FINDING (log $log, input in $work/$name/findings)"
    tail -n 40 "$log"
    status=1
    continue
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1 | cut -d' ' -f2)
  ft=$(grep -o 'ft: [0-9]*' "$log" | tail -n 1 | cut -d' ' -f2)
  printf 'fuzz_%-22s %10s runs %8s exec/s  cov %6s  ft %6s  corpus %s\n' "$name" "$runs" "$speed" "${cov:-?}" \
    "${ft:-?}" "$(ls "$work/$name/corpus" | wc -l)"
done
[ "$status" -eq 0 ] && rm -rf "$work"
exit "$status"
