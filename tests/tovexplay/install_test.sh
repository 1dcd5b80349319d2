#!/usr/bin/env bash
# The SDK installed as a Linux library, used as a host developer uses it.
#
#   install_test.sh MODE BUILD_DIR SOURCE_DIR
#     pkg-config    cmake --install into a fresh prefix, move the tree, build the README's host example
#                   with pkg-config, run it and the installed tovexplay against the installed camsim
#     find_package  the same with find_package(Tovexlink)
#     deb           cpack a .deb: its dependencies and contents; the example built against the
#                   unpacked package and run
#     readme        the README shows the very example the other modes build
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

# Runs the built example against the simulator: connected, recording begun, an AVI ffprobe reads.
run_example() {
  "$1" "127.0.0.1:$address" "$http" "$work/out.avi" >"$work/example.log" 2>&1 || fail "the host example failed"
  grep -qx "event 1/0" "$work/example.log" || fail "the example was not connected"
  grep -qx "event 6/0" "$work/example.log" || fail "the example's recording did not begin"
  codec=$(ffprobe -v error -select_streams v:0 -show_entries stream=codec_name -of csv=p=0 "$work/out.avi")
  [ "$codec" = h264 ] || fail "the example's recording is not an H.264 AVI (ffprobe: $codec)"
}

install_moved() {
  cmake --install "$build" --prefix "$work/staged" >"$work/install.log" 2>&1 || fail "cmake --install failed"
  # A moved tree still works: nothing installed names the prefix it was installed to.
  mv "$work/staged" "$work/prefix"
  prefix=$work/prefix
  for f in include/tovexlink/exports.h bin/tovexplay bin/tovex-camsim; do
    [ -e "$prefix/$f" ] || fail "$f is not installed"
  done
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
    start_camsim "$prefix/bin/tovex-camsim"
    run_example "$work/host_example"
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
    contents=$(dpkg-deb -c "$deb")
    for f in ./usr/lib/libTovexlink.so.0 ./usr/include/tovexlink/exports.h ./usr/bin/tovexplay ./usr/bin/tovex-camsim \
      tovexlink.pc TovexlinkConfig.cmake lib_VoiceEngine_dll.so libhi_mjpeg_dec_w.so; do
      echo "$contents" | grep -q -- "$f" || fail "the package lacks $f"
    done
    # Unpacked anywhere, the package's own files build and run the example.
    dpkg-deb -x "$deb" "$work/root"
    prefix=$work/root/usr
    export PKG_CONFIG_PATH
    PKG_CONFIG_PATH=$(dirname "$(find "$prefix" -name tovexlink.pc)")
    libdir=$(pkg-config --variable=libdir tovexlink)
    # shellcheck disable=SC2046
    cc -o "$work/host_example" "$example/host_example.c" $(pkg-config --cflags --libs tovexlink) \
      -Wl,-rpath,"$libdir" >"$work/compile.log" 2>&1 || fail "the example does not build against the package"
    start_camsim "$prefix/bin/tovex-camsim"
    run_example "$work/host_example"
    ;;
  readme)
    awk '/<!-- host_example.c begins/ {inside = 1; next} /<!-- host_example.c ends/ {inside = 0} inside' \
      "$source/README.md" | sed '1d;$d' >"$work/readme_example.c"
    diff -u "$example/host_example.c" "$work/readme_example.c" >"$work/diff.log" ||
      fail "the README's host example differs from $example/host_example.c"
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
