#!/usr/bin/env bash
# Installs what the Windows build needs on Debian: the mingw-w64 cross compiler (POSIX
# threads), Wine (64-bit) for its tests, Python and iproute2 for the HTTPS stand-ins that
# those tests run beside Wine, NSIS for the installer, and the WebView2 SDK. The
# Linux build's packages come first (the Windows build uses Debian's Boost and spdlog headers).
# Idempotent.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
bash "$here/deps.sh"

PACKAGES=(g++-mingw-w64-x86-64-posix wine64 nsis curl unzip util-linux python3 iproute2)
missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  echo "deps-windows: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "deps-windows: all ${#PACKAGES[@]} packages present"
fi
