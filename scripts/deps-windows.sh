#!/usr/bin/env bash
# Installs what the Windows build needs on Debian besides the Linux build's packages (it uses
# Debian's Boost and spdlog headers): the mingw-w64 cross compiler (POSIX threads), Wine
# (64-bit) for its tests, Python and iproute2 for the HTTPS stand-ins that those tests run beside
# Wine, NSIS for the installer and osslsigncode to sign it, unzip for the WebView2 SDK
# (scripts/webview2-sdk.sh, which restores it with the .NET SDK's dotnet CLI: that is not a Debian
# package and comes with the machine), rsvg-convert (librsvg2-bin) for the program's icon,
# rendered at build time. Idempotent.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
exec bash "$here/deps.sh" g++-mingw-w64-x86-64-posix wine64 nsis osslsigncode unzip util-linux \
  python3 iproute2 librsvg2-bin
