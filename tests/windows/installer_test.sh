#!/usr/bin/env bash
# The installer as an unattended user runs it, under Wine in a prefix of its own:
#   tests/windows/installer_test.sh <Windows build folder>
# builds <build>/kelvaro-setup.exe from the build folder (scripts/windows-installer.sh), then
#  1. `kelvaro-setup.exe /S` leaves the program, the loader DLL and its license, the uninstaller,
#     the Start-menu shortcut and the per-user uninstall entry;
#  2. `uninstall.exe /S` removes all of them and keeps the user's data (%APPDATA%\VumoHantu);
#  3. after a second install, `uninstall.exe /S /REMOVEDATA=1` removes the data too.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/../.." && pwd)
build=$(cd "${1:?build folder}" && pwd)

# A prefix of its own: installing writes HKCU and the profile, which other tests share.
export KELVARO_WINEPREFIX=$build/wineprefix-installer
export WINEPREFIX=$KELVARO_WINEPREFIX
run() { bash "$repo/scripts/wine-run.sh" "$@"; }
# Every process of the prefix has ended: the uninstaller runs a copy of itself from the temp
# folder and the one started returns at once.
settle() { /usr/lib/wine/wineserver -w 2>/dev/null || wineserver -w; }
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
unix_of() { run winepath -u "$1" 2>/dev/null | tr -d '\r'; }
windows_var() { unix_of "$(run cmd /c echo "%$1%" 2>/dev/null | tr -d '\r')"; }
key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\kelvaro'
registered() { run reg query "$key" /v UninstallString >/dev/null 2>&1; }

bash "$repo/scripts/windows-installer.sh" "$build" >/dev/null
setup=$build/kelvaro-setup.exe

run wineboot --init >/dev/null 2>&1 || true
settle
localappdata=$(windows_var LOCALAPPDATA)
appdata=$(windows_var APPDATA)
[ -d "$localappdata" ] && [ -d "$appdata" ] || fail "no profile folders in $WINEPREFIX"
instdir=$localappdata/Programs/kelvaro
shortcut="$appdata/Microsoft/Windows/Start Menu/Programs/The 젤토 (한투).lnk"
data=$appdata/VumoHantu

# Leftovers of an earlier run.
rm -rf "$instdir" "$data" "$shortcut"
run reg delete "$key" /f >/dev/null 2>&1 || true

install() {
  run "$setup" /S || fail "setup exited with $?"
  settle
  for f in run_kelvaro.exe WebView2Loader.dll WebView2Loader-LICENSE.txt uninstall.exe; do
    [ -f "$instdir/$f" ] || fail "$f not installed in $instdir"
  done
  cmp -s "$instdir/run_kelvaro.exe" "$build/run_kelvaro.exe" || fail "run_kelvaro.exe differs"
  cmp -s "$instdir/WebView2Loader.dll" "$build/WebView2Loader.dll" || fail "the DLL differs"
  [ -f "$shortcut" ] || fail "no Start-menu shortcut"
  registered || fail "no uninstall entry $key"
  run reg query "$key" /v UninstallString 2>/dev/null | grep -q 'uninstall.exe' ||
    fail "the uninstall entry does not name uninstall.exe"
}

uninstall() {
  run "$instdir/uninstall.exe" /S "$@" || fail "uninstall exited with $?"
  settle
  [ ! -e "$instdir" ] || fail "$instdir is still there: $(ls -A "$instdir")"
  [ ! -e "$shortcut" ] || fail "the shortcut is still there"
  ! registered || fail "the uninstall entry is still there"
}

install
mkdir -p "$data/logs"
echo kept >"$data/approval.dat"
echo kept >"$data/logs/kelvaro.log"
uninstall
[ -f "$data/approval.dat" ] && [ -f "$data/logs/kelvaro.log" ] ||
  fail "the user's data went with a plain uninstall"
echo "ok: silent install, silent uninstall keeping %APPDATA%\\VumoHantu"

install
[ -f "$data/approval.dat" ] || fail "installing touched the user's data"
uninstall /REMOVEDATA=1
[ ! -e "$data" ] || fail "/REMOVEDATA=1 left $data"
echo "ok: /REMOVEDATA=1 removes %APPDATA%\\VumoHantu"
