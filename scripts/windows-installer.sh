#!/usr/bin/env bash
# Builds the per-user Windows installer with NSIS from what a Windows build folder holds:
#   scripts/windows-installer.sh <build folder>  ->  <build folder>/kelvaro-setup.exe
# The folder must hold run_kelvaro.exe, WebView2Loader.dll beside it, and the WebView2 SDK's
# license text (webview2-sdk/LICENSE.txt, put there by scripts/webview2-sdk.sh).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(dirname "$here")
build=${1:?build folder}
build=$(cd "$build" && pwd)

for f in run_kelvaro.exe WebView2Loader.dll webview2-sdk/LICENSE.txt; do
  if [ ! -f "$build/$f" ]; then
    echo "windows-installer: $build/$f is missing (make windows builds it)" >&2
    exit 1
  fi
done
command -v makensis >/dev/null || { echo "windows-installer: makensis missing (scripts/deps-windows.sh)" >&2; exit 1; }

version=$(sed -n 's/^project(kelvaro VERSION \([0-9.]*\).*/\1/p' "$repo/CMakeLists.txt")
out=$build/kelvaro-setup.exe
makensis -V2 -INPUTCHARSET UTF8 -NOCD \
  "-DBUILD_DIR=$build" "-DOUT_FILE=$out" "-DVERSION=$version" \
  "$repo/installer/kelvaro.nsi"
echo "windows-installer: $out"
