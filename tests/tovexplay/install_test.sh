#!/usr/bin/env bash
# The SDK installed as a Linux library, used as a host developer uses it.
#
#   install_test.sh MODE BUILD_DIR SOURCE_DIR
#     pkg-config    cmake --install into a fresh prefix, move the tree, build the README's host examples
#                   with pkg-config, run them and the installed tovexplay against the installed camsim
#     find_package  the same with find_package(Tovexlink)
#     deb           cpack a .deb: its dependencies, contents, licences and man pages (rendered by
#                   man -l); the example built against the unpacked package with pkg-config
#                   --define-prefix and run with LD_LIBRARY_PATH, the package's tovexplay run
#     readme        the README shows the very examples the other modes build
# Prints "1 passed, 0 failed" on success; any failure ends it with a message and status 1.
set -euo pipefail
mode=$1 build=$2 source=$3
example=$source/tools/tovexplay/example
work=$(mktemp -d "${TMPDIR:-/tmp}/tovexinstall.XXXXXX")
camsim_pid=
cleanup() {
  if [ -n "$camsim_pid" ]; then
    kill "$camsim_pid" 2>/dev/null || true
    wait "$camsim_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "install_test $mode: $*" >&2
  for log in "$work"/*.log; do
    [ -f "$log" ] && { echo "--- $log"; tail -40 "$log"; } >&2
  done
  echo "0 passed, 1 failed"
  exit 1
}

# Starts the camera simulator at $1 and sets http and address to its ports.
start_camsim() {
  "$1" --no-frame-log >"$work/ready.txt" 2>"$work/camsim.log" &
  camsim_pid=$!
  for _ in $(seq 100); do
    grep -q '"event":"ready"' "$work/ready.txt" 2>/dev/null && break
    sleep 0.1
  done
  grep -q '"event":"ready"' "$work/ready.txt" || fail "tovex-camsim gave no ready line"
  http=$(grep -o '"http":[0-9]*' "$work/ready.txt" | head -1 | cut -d: -f2)
  address=$(grep -o '"address":[0-9]*' "$work/ready.txt" | head -1 | cut -d: -f2)
}

# The Debian copyright file names a licence for every set of files and gives the text of each.
check_copyright() {
  grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' "$1" ||
    fail "the copyright file is not in Debian's machine-readable format"
  used=$(awk '/^Files:/ {files = 1} /^$/ {files = 0} files && /^License:/ {print $2}' "$1" | sort -u)
  [ -n "$used" ] || fail "the copyright file names no licence"
  for name in $used; do
    # The stand-alone paragraph of the licence: its name, then its text on indented lines.
    awk -v n="$name" 'prev == "License: " n && /^ / {found = 1} {prev = $0} END {exit !found}' "$1" ||
      fail "the copyright file names the licence $name without its text"
  done
}

# A man page that man-db renders: its name line, its synopsis and its options, OPTION among them.
check_man_page() {
  local page=$1 program=$2 option=$3
  [ -f "$page" ] || fail "$page is not in the package"
  MANWIDTH=100 MAN_KEEP_FORMATTING= man -l "$page" 2>"$work/man.err" | col -b >"$work/man.txt" ||
    fail "man -l cannot render $page: $(cat "$work/man.err")"
  for text in NAME "$program - " SYNOPSIS OPTIONS --help "$option"; do
    grep -qF -- "$text" "$work/man.txt" || fail "the man page of $program lacks \"$text\""
  done
}

# Runs the built example against the simulator: connected, recording begun, an AVI ffprobe reads.
run_example() {
  "$1" "127.0.0.1:$address" "$http" "$work/out.avi" >"$work/example.log" 2>&1 || fail "the host example failed"
  grep -qx "event 1/0" "$work/example.log" || fail "the example was not connected"
  grep -qx "event 6/0" "$work/example.log" || fail "the example's recording did not begin"
  codec=$(ffprobe -v error -select_streams v:0 -show_entries stream=codec_name -of csv=p=0 "$work/out.avi")
  [ "$codec" = h264 ] || fail "the example's recording is not an H.264 AVI (ffprobe: $codec)"
}

# Runs the built frames example against the simulator for two seconds: an index line per frame file,
# H.264 pictures that ffprobe reads and voice frames among them.
run_frames_example() {
  mkdir -p "$work/frames"
  "$1" "127.0.0.1:$address" "$http" "$work/frames" 2 >"$work/frames.log" 2>&1 || fail "the frames example failed"
  files=$(find "$work/frames" -name '0*' | wc -l)
  lines=$(wc -l <"$work/frames/index.txt")
  [ "$files" -gt 20 ] && [ "$files" = "$lines" ] || fail "the frames example wrote $files frames and $lines index lines"
  grep -q '\.voice key 1 ' "$work/frames/index.txt" || fail "the frames example got no voice frame"
  key=$(awk '/\.h264 key 1 / {print $1; exit}' "$work/frames/index.txt")
  [ -n "$key" ] || fail "the frames example got no H.264 key frame"
  codec=$(ffprobe -v error -show_entries stream=codec_name -of csv=p=0 "$work/frames/$key")
  [ "$codec" = h264 ] || fail "the key frame $key is not H.264 to ffprobe ($codec)"
}

# The vendor libraries lie in the private folder beside libTovexlink.so and nowhere else, and
# libTovexlink.so finds them there through its RUNPATH, relative to its own folder.
check_private_libraries() {
  local lib
  lib=$(dirname "$(find "$1" -name libTovexlink.so.0)")
  for vendor in libhi_mjpeg_dec_w.so lib_VoiceEngine_dll.so; do
    found=$(find "$1" -name "$vendor" | sed "s|^$1/||" | tr '\n' ' ')
    [ "$found" = "${lib#"$1"/}/tovexlink/$vendor " ] || fail "$vendor is installed as: ${found:-nothing}"
  done
  runpath=$(readelf -d "$lib/libTovexlink.so.0" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
  [ "$runpath" = '$ORIGIN/tovexlink' ] || fail "libTovexlink.so.0 has RUNPATH '$runpath', not \$ORIGIN/tovexlink"
}

install_moved() {
  cmake --install "$build" --prefix "$work/staged" >"$work/install.log" 2>&1 || fail "cmake --install failed"
  # A moved tree still works: nothing installed names the prefix it was installed to.
  mv "$work/staged" "$work/prefix"
  prefix=$work/prefix
  for f in include/tovexlink/exports.h bin/tovexplay bin/tovex-camsim bin/tovexview-host \
    share/man/man1/tovexplay.1.gz share/doc/tovexlink/README.md share/doc/tovexlink/copyright; do
    [ -e "$prefix/$f" ] || fail "$f is not installed"
  done
  check_private_libraries "$prefix"
  pc=$(find "$prefix" -name tovexlink.pc)
  [ -n "$pc" ] || fail "tovexlink.pc is not installed"
  [ -n "$(find "$prefix" -name TovexlinkConfig.cmake)" ] || fail "TovexlinkConfig.cmake is not installed"
}

case $mode in
  pkg-config)
    install_moved
    export PKG_CONFIG_PATH
    PKG_CONFIG_PATH=$(dirname "$pc")
    libdir=$(pkg-config --variable=libdir tovexlink)
    # shellcheck disable=SC2046
    cc -std=c11 -Wall -Wextra -Werror -o "$work/host_example" "$example/host_example.c" \
      $(pkg-config --cflags --libs tovexlink) -Wl,-rpath,"$libdir" >"$work/compile.log" 2>&1 ||
      fail "the example does not build with pkg-config"
    # shellcheck disable=SC2046
    cc -std=c11 -Wall -Wextra -Werror -pthread -o "$work/frames_example" "$example/frames_example.c" \
      $(pkg-config --cflags --libs tovexlink) -Wl,-rpath,"$libdir" >"$work/compile.log" 2>&1 ||
      fail "the frames example does not build with pkg-config"
    start_camsim "$prefix/bin/tovex-camsim"
    run_example "$work/host_example"
    run_frames_example "$work/frames_example"
    # The installed player finds the installed simulator beside itself.
    "$prefix/bin/tovexplay" --headless --seconds 2 --output-dir "$work/play" >"$work/tovexplay.log" 2>&1 ||
      fail "the installed tovexplay failed"
    grep -q "built-in camera: $prefix/bin/tovex-camsim" "$work/tovexplay.log" ||
      fail "the installed tovexplay did not start the installed simulator"
    ;;
  find_package)
    install_moved
    cmake -S "$example" -B "$work/example" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_FLAGS="-Wall -Werror" \
      >"$work/configure.log" 2>&1 || fail "find_package(Tovexlink) failed"
    cmake --build "$work/example" >"$work/compile.log" 2>&1 || fail "the example does not build with find_package"
    start_camsim "$prefix/bin/tovex-camsim"
    run_example "$work/example/host_example"
    run_frames_example "$work/example/frames_example"
    ;;
  deb)
    (cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/deb") >"$work/cpack.log" 2>&1 ||
      fail "cpack failed"
    deb=$(find "$work/deb" -maxdepth 1 -name '*.deb' | head -1)
    [ -n "$deb" ] || fail "cpack made no .deb"
    depends=$(dpkg-deb -f "$deb" Depends)
    names=$(echo "$depends" | tr ',' '\n' | sed 's/^ *//; s/ .*//')
    twice=$(echo "$names" | sort | uniq -d | tr '\n' ' ')
    [ -z "$twice" ] || fail "Depends names ${twice}more than once: $depends"
    # The Debian packages of what the libraries and programs link, and of what the SDK loads.
    for package in libasound2 libavcodec59 libx11-6 libxext6 libcairo2 libxvidcore4 libswscale6 libturbojpeg0 \
      libspandsp2 libc6 libstdc++6 fonts-liberation; do
      echo "$names" | grep -qxF "$package" || fail "Depends lacks $package: $depends"
    done
    contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
    for f in ./usr/lib/libTovexlink.so.0 ./usr/lib/libTovexview.so.6 ./usr/include/tovexlink/exports.h \
      ./usr/bin/tovexplay ./usr/bin/tovex-camsim ./usr/bin/tovexview-host ./usr/lib/pkgconfig/tovexlink.pc \
      ./usr/lib/cmake/Tovexlink/TovexlinkConfig.cmake ./usr/share/doc/tovexlink/README.md \
      ./usr/share/doc/tovexlink/copyright ./usr/share/doc/tovexlink/examples/host_example.c \
      ./usr/share/doc/tovexlink/examples/frames_example.c; do
      echo "$contents" | grep -qxF -- "$f" || fail "the package lacks $f"
    done
    # Unpacked anywhere, the package's own files build and run the example.
    dpkg-deb -x "$deb" "$work/root"
    prefix=$work/root/usr
    check_private_libraries "$prefix"
    check_copyright "$prefix/share/doc/tovexlink/copyright"
    check_man_page "$prefix/share/man/man1/tovexplay.1.gz" tovexplay --http-port
    check_man_page "$prefix/share/man/man1/tovex-camsim.1.gz" tovex-camsim --cameras
    check_man_page "$prefix/share/man/man1/tovexview-host.1.gz" tovexview-host --register
    # pkg-config takes the prefix from where it finds tovexlink.pc in the unpacked tree.
    export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
    [ "$(pkg-config --define-prefix --variable=prefix tovexlink)" = "$prefix" ] ||
      fail "pkg-config --define-prefix gives $(pkg-config --define-prefix --variable=prefix tovexlink), not $prefix"
    libdir=$(pkg-config --define-prefix --variable=libdir tovexlink)
    # shellcheck disable=SC2046
    cc -std=c11 -Wall -Wextra -Werror -o "$work/host_example" "$example/host_example.c" \
      $(pkg-config --define-prefix --cflags --libs tovexlink) >"$work/compile.log" 2>&1 ||
      fail "the example does not build against the package"
    start_camsim "$prefix/bin/tovex-camsim"
    # Built without -rpath: LD_LIBRARY_PATH names the library's folder, the private one it finds itself.
    LD_LIBRARY_PATH=$libdir run_example "$work/host_example"
    # The package's player finds the package's library, of the version that the package and its
    # tovexlink.pc carry.
    version=$(dpkg-deb -f "$deb" Version)
    [ "$(pkg-config --modversion tovexlink)" = "$version" ] || fail "tovexlink.pc says $(pkg-config --modversion tovexlink), the package $version"
    "$prefix/bin/tovexplay" --version >"$work/version.log" 2>&1 || fail "tovexplay --version failed"
    grep -qxF "libTovexlink $version ($libdir/libTovexlink.so.0)" "$work/version.log" ||
      fail "the package's tovexplay did not load the package's libTovexlink $version"
    # The package's viewer host names the package's control module to register, and that module
    # loads with the package's libraries: the control is made, and only the missing display stops it.
    export TOVEX_REGISTRY=$work/registry
    echo "host.exit(0);" >"$work/page.js"
    status=0
    env -u DISPLAY "$prefix/bin/tovexview-host" --script "$work/page.js" >"$work/host.log" 2>&1 || status=$?
    [ "$status" = 1 ] && grep -qF "run with --register $libdir/libTovexview.so.6)" "$work/host.log" ||
      fail "the package's tovexview-host does not name its module (status $status)"
    status=0
    env -u DISPLAY "$prefix/bin/tovexview-host" --register "$libdir/libTovexview.so.6" --script "$work/page.js" \
      >"$work/host.log" 2>&1 || status=$?
    [ "$status" = 1 ] && grep -qF "no display" "$work/host.log" ||
      fail "the package's viewer control was not made from the package (status $status)"
    ;;
  readme)
    awk '/<!-- host_example.c begins/ {inside = 1; next} /<!-- host_example.c ends/ {inside = 0} inside' \
      "$source/README.md" | sed '1d;$d' >"$work/readme_example.c"
    diff -u "$example/host_example.c" "$work/readme_example.c" >"$work/diff.log" ||
      fail "the README's host example differs from $example/host_example.c"
    awk '/<!-- frames_example.c begins/ {inside = 1; next} /<!-- frames_example.c ends/ {inside = 0} inside' \
      "$source/README.md" | sed '1d;$d' >"$work/readme_frames.c"
    diff -u "$example/frames_example.c" "$work/readme_frames.c" >"$work/diff.log" ||
      fail "the README's frames example differs from $example/frames_example.c"
    echo "install_test readme: the README shows host_example.c"
    echo "1 passed, 0 failed"
    exit 0
    ;;
  *)
    fail "unknown mode"
    ;;
esac
echo "install_test $mode: $(tail -1 "$work/example.log")"
echo "1 passed, 0 failed"
