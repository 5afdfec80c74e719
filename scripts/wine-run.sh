#!/usr/bin/env bash
# Runs one Windows program under Wine in the project's private prefix; used as CMake's
# emulator for the Windows build, so CTest runs the Windows tests through it.
#   KELVARO_WINEPREFIX  the prefix (default: build-win/wineprefix beside this script's repo)
#   KELVARO_WIN_APPDATA when set, a Linux folder that the program sees as %APPDATA%. Wine takes
#                       APPDATA from the prefix and ignores the Linux environment's value, so it
#                       is set inside, by cmd.
#   KELVARO_WINE_HEAP_CHECK=1  the run fails when Wine's heap saw the program free or overrun
#                       memory it does not own (its warn:heap lines): such a fault corrupts the
#                       heap silently and crashes the program later, somewhere else.
# A program that crashes ends at once with its fault printed: no debugger is started, which
# would wait for ever and outlast the test's time-out.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(dirname "$here")
export WINEPREFIX=${KELVARO_WINEPREFIX:-$repo/build-win/wineprefix}
export WINEARCH=win64
export WINEDEBUG=${WINEDEBUG:--all}
# No Mono or Gecko install prompts, no desktop integration in the prefix.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=;winemenubuilder.exe=d;winedbg.exe=d}
heap_check=${KELVARO_WINE_HEAP_CHECK:-0}
if [ "$heap_check" = 1 ]; then
  export WINEDEBUG=$WINEDEBUG,warn+heap
fi
wine=/usr/lib/wine/wine64
[ -x "$wine" ] || wine=$(command -v wine64 || command -v wine)

if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$WINEPREFIX"
  # One boot at a time: CTest starts several tests at once on a fresh prefix.
  (
    flock 9
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
      "$wine" wineboot --init >/dev/null 2>&1 9>&- || true
      /usr/lib/wine/wineserver -w 2>/dev/null 9>&- || wineserver -w 2>/dev/null 9>&- || true
    fi
  ) 9>"$WINEPREFIX.lock"
fi

# The Wine server and the prefix's own processes (services, devices, the desktop's explorer.exe,
# which keeps the standard error it was started with) outlive the program that started them,
# holding that program's standard streams: a test that happened to start them would wait for
# its output to end (and time out) long after its last test, until every other test of the
# prefix had ended. So they are started here apart from any test's streams, by a program of
# their own that only asks for the desktop, one start at a time; a program that finds them
# running leaves them be. The server stays 5 s after the last program of the prefix, then goes
# with them.
server=/usr/lib/wine/wineserver
[ -x "$server" ] || server=$(command -v wineserver || true)
# What starts here must not inherit the lock's descriptor: the server and the prefix's processes
# would hold the lock for as long as they run.
(
  flock 9
  if [ -n "$server" ]; then "$server" -p5 </dev/null >/dev/null 2>&1 9>&- || true; fi
  "$wine" rundll32.exe user32.dll,GetDesktopWindow </dev/null >/dev/null 2>&1 9>&- || true
) 9>"$WINEPREFIX.lock"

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
  set -- cmd /c "$("$wine" winepath -w "$batch" 2>/dev/null | tr -d '\r')"
fi
if [ "$heap_check" != 1 ]; then
  [ -n "${batch:-}" ] || exec "$wine" "$@"
  status=0
  "$wine" "$@" || status=$?
  exit "$status"
fi
heap_log=$(mktemp "${TMPDIR:-/tmp}/wine-heap.XXXXXX")
trap 'rm -f "$heap_log" ${batch:+"$batch"}' EXIT
# Standard error goes on to the caller as it comes, and into the log that is looked at after.
set +e
{ "$wine" "$@" 2>&1 1>&3 3>&- | tee "$heap_log" >&2 3>&-; status=${PIPESTATUS[0]}; } 3>&1
set -e
if grep -q ':warn:heap:' "$heap_log"; then
  echo "wine-run: $(grep -c ':warn:heap:' "$heap_log") misuse(s) of the heap (the warn:heap lines" \
       "above): memory freed or written that the program does not own" >&2
  [ "$status" -ne 0 ] || status=1
fi
exit "$status"
