#!/usr/bin/env bash
# Installs every Debian package that the build, the tests, the benchmarks and the demo need.
# Idempotent: the package index is refreshed only when something is actually missing.
set -euo pipefail

PACKAGES=(
  # build
  build-essential cmake pkg-config ninja-build
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libspdlog-dev libfmt-dev libcurl4-openssl-dev libssl-dev libsodium-dev libsecret-1-dev
  libwebkit2gtk-4.1-dev libgtk-3-dev
  # tests and sanitizers
  libgtest-dev libgmock-dev libbenchmark-dev clang-14 libclang-rt-14-dev
  xvfb xauth dbus gnome-keyring libsecret-tools openssl ca-certificates
  # benchmarks
  wrk nginx-light hyperfine jq
  # demo and end-to-end tests (iproute2: the stand-ins behind a link that goes down,
  # scripts/standin-netns.sh)
  util-linux procps iproute2 imagemagick x11-apps fonts-noto-cjk
  # the Linux package (make package) and its checks: icons drawn from the SVG, lintian, the
  # desktop entry and AppStream validators, window class lookup
  librsvg2-bin lintian desktop-file-utils appstream x11-utils
  # the page contract's type check (TypeScript itself comes from npm: scripts/npm-deps.sh)
  nodejs
  # the WebView2 window's page scripts in the same engine family (Wine has no WebView2)
  chromium python3
)

# npm is Debian's own package unless the installed node brings its own npm (as some node
# builds do, which then conflict with Debian's).
if ! command -v npm >/dev/null; then PACKAGES+=(npm); fi

# Callers that need more (scripts/deps-windows.sh) name their extra packages as arguments.
PACKAGES+=("$@")

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "deps: all ${#PACKAGES[@]} packages present"
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
