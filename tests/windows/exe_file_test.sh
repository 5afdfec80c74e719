#!/usr/bin/env bash
# What run_kelvaro.exe carries as a file, read with objdump (no Wine needed):
#   1. It imports no function newer than the oldest Windows it supports (README: Windows 10,
#      version 1507): the loader refuses an exe whose import it cannot find, before main,
#      with a message about a missing entry point. Newer functions are looked up at run time.
#      The table lists newer functions of the DLLs that a program like this one imports, each
#      with the version that brought it (the "Minimum supported client" of its page in
#      Microsoft's documentation, e.g.
#      https://learn.microsoft.com/en-us/windows/win32/api/winuser/nf-winuser-getdpiforwindow).
#   2. It imports no DLL that a Windows PC lacks: not the compiler's runtime (linked
#      statically), not WebView2Loader.dll (loaded at run time, so that its absence is told).
#   3. Its debug information is in run_kelvaro.debug beside it, which it names.
# Usage: exe_file_test.sh <exe> <objdump>
set -euo pipefail
exe=${1:?exe}
objdump=${2:?objdump}
debug=${exe%.exe}.debug
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# DLL (lower case), function, the Windows 10 version that brought it.
newer_than_floor='
user32.dll SetProcessDpiAwarenessContext 1703
user32.dll AdjustWindowRectExForDpi 1607
user32.dll GetDpiForWindow 1607
user32.dll GetDpiForSystem 1607
user32.dll GetSystemMetricsForDpi 1607
user32.dll SystemParametersInfoForDpi 1607
user32.dll EnableNonClientDpiScaling 1607
user32.dll SetThreadDpiAwarenessContext 1607
user32.dll GetThreadDpiAwarenessContext 1607
user32.dll GetWindowDpiAwarenessContext 1607
user32.dll GetAwarenessFromDpiAwarenessContext 1607
user32.dll AreDpiAwarenessContextsEqual 1607
user32.dll IsValidDpiAwarenessContext 1607
user32.dll SetDialogDpiChangeBehavior 1703
user32.dll GetDialogDpiChangeBehavior 1703
user32.dll SetDialogControlDpiChangeBehavior 1703
user32.dll GetDialogControlDpiChangeBehavior 1703
user32.dll GetDpiFromDpiAwarenessContext 1803
user32.dll GetSystemDpiForProcess 1803
user32.dll SetThreadDpiHostingBehavior 1803
user32.dll GetThreadDpiHostingBehavior 1803
user32.dll GetWindowDpiHostingBehavior 1803
kernel32.dll SetThreadDescription 1607
kernel32.dll GetThreadDescription 1607
kernel32.dll CreatePseudoConsole 1809
kernel32.dll ResizePseudoConsole 1809
kernel32.dll ClosePseudoConsole 1809
kernel32.dll GetTempPath2W 21H2
kernel32.dll GetTempPath2A 21H2
kernel32.dll GetMachineTypeAttributes 21H2
kernel32.dll SetThreadSelectedCpuSetMasks 21H2
kernelbase.dll VirtualAlloc2 1803
kernelbase.dll MapViewOfFile3 1803
'
not_on_a_pc='webview2loader.dll libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll'

[ -f "$exe" ] || { echo "FAIL: $exe is missing"; exit 1; }
dump=$("$objdump" -p "$exe")
# "<dll> <function>" for every import by name.
imports=$(awk '
  /^[[:space:]]*DLL Name:/ { dll = tolower($3); next }
  dll != "" && /^[[:space:]]*$/ { next }
  /^[[:space:]]*[0-9a-f]+[[:space:]]+[0-9]+[[:space:]]+[A-Za-z_?@][^[:space:]]*$/ && dll != "" {
    print dll, $3
  }
  /^[[:space:]]*The Export Tables/ { dll = "" }
' <<<"$dump")

# The reading itself must work, or every check below passes on nothing.
grep -qx 'user32.dll CreateWindowExW' <<<"$imports" ||
  fail "no import of user32.dll CreateWindowExW found: the import table was not read"

while read -r dll func version; do
  [ -n "$dll" ] || continue
  if grep -qix "$dll $func" <<<"$imports"; then
    fail "imports $func from $dll, which Windows 10 has only from version $version on" \
         "(look it up at run time instead)"
  fi
done <<<"$newer_than_floor"

dlls=$(awk '{ print $1 }' <<<"$imports" | sort -u)
for dll in $not_on_a_pc; do
  if grep -qx "$dll" <<<"$dlls"; then fail "imports $dll, which a Windows PC does not have"; fi
done

sections=$("$objdump" -h "$exe")
grep -q ' \.gnu_debuglink ' <<<"$sections" || fail "$exe names no debug file (.gnu_debuglink)"
if grep -q ' \.debug_info ' <<<"$sections"; then fail "$exe still carries its debug information"; fi
if [ ! -f "$debug" ]; then
  fail "$debug is missing"
elif ! "$objdump" -h "$debug" | grep -q ' \.debug_info '; then
  fail "$debug holds no debug information"
fi
# The section holds the file's name up to a NUL, then its checksum.
hex=$("$objdump" -s -j .gnu_debuglink "$exe" 2>/dev/null |
  awk '/^ [0-9a-f]+ / { for (i = 2; i <= 5; i++) if ($i ~ /^[0-9a-f]+$/) printf "%s", $i }')
link=
while [ -n "$hex" ] && [ "${hex:0:2}" != 00 ]; do
  link+=$(printf "\\x${hex:0:2}")
  hex=${hex:2}
done
[ "$link" = "$(basename "$debug")" ] || fail "$exe links to '$link', not to $(basename "$debug")"

if [ "$failures" -gt 0 ]; then
  echo "exe_file_test: $failures failure(s)"
  exit 1
fi
echo "exe_file_test: $(wc -l <<<"$imports") imports from $(wc -l <<<"$dlls") DLLs, none newer than Windows 10 1507; debug information in $(basename "$debug")"
