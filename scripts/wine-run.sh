#!/usr/bin/env bash
# Runs one Windows program under Wine in the project's private prefix; used as CMake's
# emulator for the Windows build, so CTest runs the Windows tests through it.
#   KELVARO_WINEPREFIX  the prefix (default: build-win/wineprefix beside this script's repo)
#   KELVARO_WIN_APPDATA when set, a Linux folder that the program sees as %APPDATA%. Wine takes
#                       APPDATA from the prefix and ignores the Linux environment's value, so it
#                       is set inside, by cmd.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(dirname "$here")
export WINEPREFIX=${KELVARO_WINEPREFIX:-$repo/build-win/wineprefix}
export WINEARCH=win64
export WINEDEBUG=${WINEDEBUG:--all}
# No Mono or Gecko install prompts, no desktop integration in the prefix.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=;winemenubuilder.exe=d}
wine=/usr/lib/wine/wine64
[ -x "$wine" ] || wine=$(command -v wine64 || command -v wine)

if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$WINEPREFIX"
  # One boot at a time: CTest starts several tests at once on a fresh prefix.
  (
    flock 9
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
      "$wine" wineboot --init >/dev/null 2>&1 || true
      /usr/lib/wine/wineserver -w 2>/dev/null || wineserver -w 2>/dev/null || true
    fi
  ) 9>"$WINEPREFIX.lock"
fi

if [ -n "${KELVARO_WIN_APPDATA:-}" ]; then
  mkdir -p "$KELVARO_WIN_APPDATA"
  win_appdata=$("$wine" winepath -w "$KELVARO_WIN_APPDATA" 2>/dev/null | tr -d '\r')
  prog=$("$wine" winepath -w "$1" 2>/dev/null | tr -d '\r')
  shift
  # Through a batch file: on cmd's own command line Wine's quoting of the arguments (\") is not
  # what cmd reads, and an unquoted `set` would keep the blank before `&&` in the value.
  batch=$(mktemp "${TMPDIR:-/tmp}/wine-run.XXXXXX.bat")
  trap 'rm -f "$batch"' EXIT
  {
    printf '@set "APPDATA=%s"\r\n' "$win_appdata"
    printf '@"%s"' "$prog"
    for a in "$@"; do printf ' "%s"' "$a"; done
    printf '\r\n@exit /b %%ERRORLEVEL%%\r\n'
  } >"$batch"
  status=0
  "$wine" cmd /c "$("$wine" winepath -w "$batch" 2>/dev/null | tr -d '\r')" || status=$?
  exit "$status"
fi
exec "$wine" "$@"
