#!/usr/bin/env bash
# Makes a program's man page from its --help with help2man, gzipped as Debian installs man pages.
#
#   man-page.sh HELP2MAN PROGRAM SUMMARY VERSION INCLUDE.h2m OUT.1.gz
#
# INCLUDE adds sections that --help has no room for (help2man's include format). The date in the
# page follows SOURCE_DATE_EPOCH when it is set, so a package build can be reproduced.
set -euo pipefail
help2man=$1 program=$2 summary=$3 version=$4 include=$5 out=$6
page=$out.tmp
mkdir -p "$(dirname "$out")"
trap 'rm -f "$page"' EXIT
"$help2man" --no-info --no-discard-stderr --version-string="$version" --name="$summary" \
  --include="$include" --output="$page" "$program"
# help2man takes a paragraph's first line that ends in ':' for a subsection title and quotes it whole;
# quotes inside such a title would end it early, so they become the quote glyph.
sed -i -e '/^\.SS "/{s/^\.SS "\(.*\)"$/\1/;s/"/\\(dq/g;s/^/.SS "/;s/$/"/}' "$page"
grep -q '^\.SH OPTIONS' "$page" || { echo "man-page.sh: $program --help gave no options" >&2; exit 1; }
gzip -n -9 -c "$page" >"$out"
