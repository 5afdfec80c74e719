#!/usr/bin/env bash
# The installer as an unattended user runs it, under Wine in a prefix of its own:
#   tests/windows/installer_test.sh <Windows build folder>
# builds <build>/kelvaro-setup.exe from the build folder (scripts/windows-installer.sh; signed
# in CI), then
#  1. `kelvaro-setup.exe /S` leaves the program, the loader DLL and its license, the uninstaller,
#     the Start-menu shortcut and the per-user uninstall entry (publisher, icon, version); signed,
#     the installed exe and uninstaller carry signatures that verify;
#  2. `uninstall.exe /S` removes all of them and keeps the user's data (%APPDATA%\VumoHantu and
#     %LOCALAPPDATA%\VumoHantu);
#  3. installing over a running copy asks it to end; it closes its window as the user would
#     (its place saved) and the files are replaced;
#  4. a copy that does not end (stuck on its start-up failure box) stops the installer with
#     status 2 before anything is replaced;
#  5. `uninstall.exe /S /REMOVEDATA=1` removes both data folders too.
# Steps 3 and 4 run the installed program beside the WebView2 loader's test double (Wine has
# no WebView2 runtime), when the build has it.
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
# One value of the uninstall entry, as `reg query` prints it.
entry() { run reg query "$key" /v "$1" 2>/dev/null | tr -d '\r' | sed -n "s/^ *$1 *REG_[A-Z]* *//p"; }

bash "$repo/scripts/windows-installer.sh" "$build" >/dev/null
setup=$build/kelvaro-setup.exe
files=$build/installer-files
fake_loader=$build/tests/windows/with-fake-runtime/WebView2Loader.dll
version=$(sed -n 's/^project(kelvaro VERSION \([0-9.]*\).*/\1/p' "$repo/CMakeLists.txt")

run wineboot --init >/dev/null 2>&1 || true
settle
localappdata=$(windows_var LOCALAPPDATA)
appdata=$(windows_var APPDATA)
[ -d "$localappdata" ] && [ -d "$appdata" ] || fail "no profile folders in $WINEPREFIX"
instdir=$localappdata/Programs/kelvaro
shortcut="$appdata/Microsoft/Windows/Start Menu/Programs/The 젤토 (한투).lnk"
data=$appdata/VumoHantu
local_data=$localappdata/VumoHantu

# Leftovers of an earlier run.
rm -rf "$instdir" "$data" "$local_data" "$shortcut"
run reg delete "$key" /f >/dev/null 2>&1 || true

install() {
  run "$setup" /S || fail "setup exited with $?"
  settle
  for f in run_kelvaro.exe WebView2Loader.dll WebView2Loader-LICENSE.txt uninstall.exe; do
    [ -f "$instdir/$f" ] || fail "$f not installed in $instdir"
  done
  cmp -s "$instdir/run_kelvaro.exe" "$files/run_kelvaro.exe" || fail "run_kelvaro.exe differs"
  cmp -s "$instdir/WebView2Loader.dll" "$build/WebView2Loader.dll" || fail "the DLL differs"
  [ -f "$shortcut" ] || fail "no Start-menu shortcut"
  registered || fail "no uninstall entry $key"
  entry UninstallString | grep -q 'uninstall.exe' ||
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
[ "$(entry Publisher)" = "Kelvaro developers" ] || fail "Publisher is '$(entry Publisher)'"
[ "$(entry DisplayVersion)" = "$version" ] || fail "DisplayVersion is '$(entry DisplayVersion)'"
case "$(entry DisplayIcon)" in
  '"'*'\run_kelvaro.exe",0') ;;
  *) fail "DisplayIcon is '$(entry DisplayIcon)'" ;;
esac
if [ -f "$files/verify-ca.pem" ]; then
  # What the user's PC gets, as extracted there, carries signatures that verify.
  for f in run_kelvaro.exe uninstall.exe; do
    osslsigncode verify -CAfile "$files/verify-ca.pem" -in "$instdir/$f" >/dev/null 2>&1 ||
      fail "the installed $f has no signature that verifies"
  done
  echo "ok: the installed run_kelvaro.exe and uninstall.exe are signed"
fi
echo "ok: silent install with publisher, icon and version in the uninstall entry"

mkdir -p "$data/logs" "$local_data/WebView"
echo kept >"$data/approval.dat"
echo kept >"$data/logs/kelvaro.log"
echo kept >"$local_data/WebView/Cookies"
uninstall
[ -f "$data/approval.dat" ] && [ -f "$data/logs/kelvaro.log" ] ||
  fail "the user's data went with a plain uninstall"
[ -f "$local_data/WebView/Cookies" ] || fail "the web view's profile went with a plain uninstall"
echo "ok: silent uninstall keeping %APPDATA%\\VumoHantu and %LOCALAPPDATA%\\VumoHantu"

install
[ -f "$data/approval.dat" ] || fail "installing touched the user's data"

if [ -f "$fake_loader" ]; then
  port=42080
  # The installed program, able to start under Wine: the loader's test double in place of the
  # real one (the installer puts the real one back when it replaces the files).
  cp "$fake_loader" "$instdir/WebView2Loader.dll"
  start_program() {
    # wine-run.sh ends in exec: $! is the program's own process.
    VUMO_HANTU_PORT=$port VUMO_HANTU_NO_DIALOGS=1 VUMO_V4_URL="http://127.0.0.1:$((port + 1))/" \
      bash "$repo/scripts/wine-run.sh" "$instdir/run_kelvaro.exe" &
    program=$!
    for _ in $(seq 600); do
      grep -q "local HTTP http://127.0.0.1:$port" "$data/logs/kelvaro.log" 2>/dev/null && return 0
      kill -0 "$program" 2>/dev/null || fail "the program ended at start-up: $(tail -5 "$data/logs/kelvaro.log")"
      sleep 0.1
    done
    fail "the program never served on port $port"
  }

  rm -f "$data/window.json" "$data/logs/kelvaro.log"
  start_program
  run "$setup" /S || fail "setup over a running copy exited with $?"
  # The installer returned once the program had ended and its files were replaced; Wine's own
  # process of it may take a moment longer to go.
  for _ in $(seq 100); do
    kill -0 "$program" 2>/dev/null || break
    sleep 0.1
  done
  ! kill -0 "$program" 2>/dev/null || fail "the running copy is still running"
  wait "$program" || fail "the running copy ended with status $? rather than closing"
  settle
  cmp -s "$instdir/WebView2Loader.dll" "$build/WebView2Loader.dll" || fail "the DLL was not replaced"
  [ -f "$data/window.json" ] || fail "the running copy did not close its window as the user would"
  grep -q "asked to end" "$data/logs/kelvaro.log" || fail "the log does not say it was asked to end"
  echo "ok: installing over a running copy closes it and replaces the files"

  # A copy stuck before it serves its instance window: a start-up failure box that nobody
  # dismisses (a bad port setting, dialogs on).
  cp "$fake_loader" "$instdir/WebView2Loader.dll"
  VUMO_HANTU_PORT=bad VUMO_HANTU_NO_DIALOGS=0 \
    bash "$repo/scripts/wine-run.sh" "$instdir/run_kelvaro.exe" &
  stuck=$!
  for _ in $(seq 600); do
    grep -q 'got "bad"' "$data/logs/kelvaro.log" 2>/dev/null && break
    sleep 0.1
  done
  status=0
  run "$setup" /S || status=$?
  kill -0 "$stuck" 2>/dev/null || fail "the stuck copy ended"
  [ "$status" = 2 ] || fail "setup over a copy that does not end exited with $status, not 2"
  cmp -s "$instdir/WebView2Loader.dll" "$fake_loader" || fail "setup replaced files all the same"
  kill "$stuck" 2>/dev/null || true
  wait "$stuck" 2>/dev/null || true
  settle
  echo "ok: a copy that does not end stops the installer (status 2) before anything is replaced"
fi

uninstall /REMOVEDATA=1
[ ! -e "$data" ] || fail "/REMOVEDATA=1 left $data"
[ ! -e "$local_data" ] || fail "/REMOVEDATA=1 left $local_data"
echo "ok: /REMOVEDATA=1 removes %APPDATA%\\VumoHantu and %LOCALAPPDATA%\\VumoHantu"
