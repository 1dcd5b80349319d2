#!/usr/bin/env bash
# Installs every Debian package the project needs to build, run and test.
# Idempotent: prints nothing and changes nothing when everything is present.
set -euo pipefail

packages=(
  # build
  cmake ninja-build ccache g++ clang pkg-config make git
  # libraries the SDK, its vendor libraries and its tools link or load
  libavcodec-dev libavformat-dev libavutil-dev libswscale-dev
  libswresample-dev
  libturbojpeg0-dev libjpeg62-turbo-dev
  libspandsp-dev libspeexdsp-dev
  libxvidcore-dev
  libx11-dev libxext-dev
  libcairo2-dev libpixman-1-dev libfontconfig1-dev fonts-liberation
  libasound2-dev libasound2-plugins
  libgtk-3-dev
  duktape-dev
  libcli11-dev nlohmann-json3-dev
  libssl-dev
  # ONVIF cameras: SOAP over HTTP and its XML
  libcurl4-openssl-dev libpugixml-dev
  # tovex-camsim's H.265 pictures: libavcodec's libx265 encoder
  libx265-199
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  libclang-rt-14-dev
  xvfb x11-utils xdotool libxtst-dev
  # the .deb of the SDK (cpack runs dpkg-shlibdeps and file), its man pages (made by help2man from
  # --help; the package test renders them with man-db)
  dpkg-dev file help2man man-db
  ffmpeg sox
  # a second reader of the AVI recordings: GStreamer's decodebin (avidemux, h264parse, avdec_h264, jpegdec);
  # the standard RTSP client's peers: GStreamer's RTSP server (started by the tests from Python)
  gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad
  gstreamer1.0-plugins-ugly gstreamer1.0-libav gir1.2-gst-rtsp-server-1.0 python3-gi
  valgrind
  # make bench: whole-process CPU and memory, the report writer
  time python3
  # make bench: the players and recorders users would pick instead, measured beside ours; xwd reads
  # a window back
  gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad
  gstreamer1.0-libav gstreamer1.0-x mpv x11-apps
)

# The test peers from npm (tests/onvif/peer, pinned by its package-lock.json): the machine's node and
# npm, Debian's nodejs and npm only where there is no node.
command -v node >/dev/null 2>&1 || packages+=(nodejs npm)
root=$(cd "$(dirname "$0")/.." && pwd)
npm_peers() {
  local dir="$root/tests/onvif/peer"
  [ "$dir/node_modules/.package-lock.json" -nt "$dir/package-lock.json" ] && return 0
  echo "deps.sh: installing the npm test peers of $dir"
  npm ci --prefix "$dir" --no-audit --no-fund --silent
}

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  npm_peers
  exit 0
fi

if [ "$(id -u)" -eq 0 ]; then
  sudo=()
elif command -v sudo >/dev/null 2>&1; then
  sudo=(sudo)
else
  echo "deps.sh: missing packages (${missing[*]}) and neither root nor sudo is available" >&2
  exit 1
fi

echo "deps.sh: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
npm_peers
