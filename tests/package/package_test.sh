#!/usr/bin/env bash
# The Debian package as a user's system sees it:
#   package_test.sh <build folder> <version>
# builds it with CPack from the build folder (into a folder of its own), then checks its
# contents and control fields, lintian, the desktop entry and the AppStream file, and installs
# and removes it in a throw-away root (dpkg --root: the system's own package database is never
# touched), where the installed program must start far enough to refuse a bad setting and,
# with a display, open a window that its desktop entry matches.
set -euo pipefail
build=$(cd "${1:?build folder}" && pwd)
version=${2:?version}
arch=$(dpkg --print-architecture)

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
step() { echo "--- $*"; }

# ---- build ---------------------------------------------------------------------------------
step "cpack"
cpack --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; exit 1; }
deb=$work/out/kelvaro_${version}_${arch}.deb
[ -f "$deb" ] || { ls "$work/out" >&2; echo "FAIL: no $deb" >&2; exit 1; }

# ---- contents: every file, its mode and owner; nothing else ------------------------------
step "contents"
icons=usr/share/icons/hicolor
expected_files=(
  "-rwxr-xr-x usr/bin/run_kelvaro"
  "-rw-r--r-- usr/share/applications/kelvaro.desktop"
  "-rw-r--r-- usr/share/metainfo/kr.co.vumo.kelvaro.metainfo.xml"
  "-rw-r--r-- usr/share/doc/kelvaro/copyright"
  "-rw-r--r-- usr/share/doc/kelvaro/changelog.gz"
  "-rw-r--r-- usr/share/man/man1/run_kelvaro.1.gz"
  "-rw-r--r-- $icons/scalable/apps/kelvaro.svg"
  "-rw-r--r-- usr/lib/kelvaro/web-extensions/libkelvaro_web_extension.so"
)
sizes=(16 32 48 64 128 256)
for s in "${sizes[@]}"; do expected_files+=("-rw-r--r-- $icons/${s}x${s}/apps/kelvaro.png"); done
dpkg-deb -c "$deb" >"$work/contents"
# "mode owner path" of each entry, the path without its leading "./"
awk '{ sub(/^\.\//, "", $6); print $1, $2, $6 }' "$work/contents" >"$work/entries"
grep -v '^-' "$work/entries" | grep -v '^drwxr-xr-x root/root ' &&
  fail "entries other than files and 0755 root folders"
grep '^-' "$work/entries" | awk '{ print $1, $3 }' | sort >"$work/files.actual"
printf '%s\n' "${expected_files[@]}" | sort >"$work/files.expected"
diff -u "$work/files.expected" "$work/files.actual" || fail "files or modes differ (- expected, + in the package)"
grep '^-' "$work/entries" | grep -v ' root/root ' && fail "files not owned by root"

# ---- control fields ------------------------------------------------------------------------
step "control fields"
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = kelvaro ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version), the project's is $version"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture: $(field Architecture)"
depends=$(field Depends)
echo "Depends: $depends"
# Computed from the program's libraries: the web view, GTK and the C library at least.
for lib in libwebkit2gtk-4.1-0 libgtk-3-0 libc6 libsodium23 libsecret-1-0; do
  grep -Eq "(^|, )$lib( |,|$)" <<<"$depends" || fail "Depends lacks $lib"
done
for f in Maintainer Description Section Priority; do
  [ -n "$(field "$f")" ] || fail "no $f field"
done

dpkg-deb -x "$deb" "$work/tree"
tree=$work/tree

# ---- the version everywhere it shows -------------------------------------------------------
step "versions"
grep -q "<release version=\"$version\" " "$tree/usr/share/metainfo/kr.co.vumo.kelvaro.metainfo.xml" ||
  fail "the AppStream release is not $version"
zcat "$tree/usr/share/doc/kelvaro/changelog.gz" | head -1 | grep -q "^kelvaro ($version) " ||
  fail "the changelog's entry is not $version"
zcat "$tree/usr/share/man/man1/run_kelvaro.1.gz" | grep -q "^\.TH .*\"kelvaro $version\"" ||
  fail "the manual page's version is not $version"

# ---- icons: each PNG has the size its folder names -----------------------------------------
step "icons"
for s in "${sizes[@]}"; do
  png=$tree/$icons/${s}x${s}/apps/kelvaro.png
  # IHDR: width and height, big-endian, from byte 16
  read -r w h < <(od -An -tu4 --endian=big -j16 -N8 "$png")
  [ "$w" = "$s" ] && [ "$h" = "$s" ] || fail "$png is ${w}x${h}"
done

# ---- lintian, desktop entry, AppStream ----------------------------------------------------
step "lintian"
# Errors and warnings fail. Informational tags are accepted: binary-has-unneeded-section
# (.comment), hardening-no-bindnow and hardening-no-fortify-functions (the build's own flags),
# spelling-error-in-binary (words found in the program's data).
lintian_status=0
lintian --fail-on error,warning "$deb" >"$work/lintian.txt" 2>&1 || lintian_status=$?
grep -v 'root privileges is not recommended' "$work/lintian.txt" || true
[ "$lintian_status" = 0 ] || fail "lintian reports errors or warnings"

step "desktop entry"
desktop=$tree/usr/share/applications/kelvaro.desktop
desktop-file-validate "$desktop" || fail "desktop-file-validate"
entry() { sed -n "s/^$1=//p" "$desktop"; }
[ -x "$tree/usr/bin/$(entry Exec)" ] || fail "Exec=$(entry Exec) is not in /usr/bin"
[ -f "$tree/$icons/scalable/apps/$(entry Icon).svg" ] || fail "Icon=$(entry Icon) has no icon"
[ -n "$(sed -n 's/^Name\[ko\]=//p' "$desktop")" ] || fail "no Korean name"

step "appstream"
metainfo=$tree/usr/share/metainfo/kr.co.vumo.kelvaro.metainfo.xml
appstreamcli validate --no-net "$metainfo" || fail "appstreamcli validate"
grep -q '<launchable type="desktop-id">kelvaro.desktop</launchable>' "$metainfo" ||
  fail "the AppStream file does not name kelvaro.desktop"

# ---- the installed program ----------------------------------------------------------------
# A bad VUMO_HANTU_PORT stops start-up with exit status 1 and says why (without the dialog that
# would wait for someone to close it; the time limit turns a wait into a failure, not a hang).
check_refuses_bad_port() {
  local program=$1 status=0
  HOME=$work/home APPDATA=$work/home VUMO_HANTU_PORT=70000 VUMO_HANTU_NO_DIALOGS=1 \
    timeout 60 "$program" >"$work/out.txt" 2>"$work/err.txt" || status=$?
  [ "$status" = 1 ] || fail "$program with a bad port: exit status $status, not 1"
  grep -q "start-up failed.*VUMO_HANTU_PORT" "$work/err.txt" ||
    fail "$program with a bad port says: $(cat "$work/err.txt")"
}

# With a display: the program's window has the class its desktop entry names, and the
# desktop entry's own name as its instance (what desktops match windows by).
check_window_class() {
  local program=$1 want_class want_instance pid="" class="" attempt
  [ -n "${DISPLAY:-}" ] || { echo "no display: window class not checked"; return; }
  want_class=$(entry StartupWMClass)
  want_instance=$(basename "$desktop" .desktop)
  mkdir -p "$work/home"
  for attempt in 1 2 3; do
    HOME=$work/home APPDATA=$work/home VUMO_V4_URL=http://127.0.0.1:9/ \
      VUMO_HANTU_PORT=$((20000 + RANDOM % 30000)) WEBKIT_DISABLE_COMPOSITING_MODE=1 \
      "$program" >"$work/window.log" 2>&1 &
    pid=$!
    pids+=("$pid")
    for _ in $(seq 100); do
      kill -0 "$pid" 2>/dev/null || break  # a port in use: next attempt
      for w in $(xwininfo -root -children | grep -o '^ *0x[0-9a-f]*'); do
        if xprop -id "$w" _NET_WM_PID 2>/dev/null | grep -q "= $pid\$"; then
          class=$(xprop -id "$w" WM_CLASS | sed -n 's/^WM_CLASS(STRING) = //p')
          [ -n "$class" ] && break 2
        fi
      done
      sleep 0.2
    done
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    [ -n "$class" ] && break
  done
  [ -n "$class" ] || { fail "no window of the installed program"; cat "$work/window.log" >&2; return; }
  echo "window class: $class"
  [ "$class" = "\"$want_instance\", \"$want_class\"" ] ||
    fail "window class $class, the desktop entry expects \"$want_instance\", \"$want_class\""
}

if [ "$(id -u)" != 0 ]; then
  # dpkg --root needs root; the unpacked tree stands in for the installed one.
  echo "not root: no install into a throw-away root; checking the unpacked program"
  check_refuses_bad_port "$tree/usr/bin/run_kelvaro"
  check_window_class "$tree/usr/bin/run_kelvaro"
else
  step "install into a throw-away root"
  root=$work/root
  mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
  touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
  system_db=$(sha256sum /var/lib/dpkg/status)
  dpkg_root() { dpkg --root="$root" --log=/dev/null "$@"; }
  # Depends: the throw-away root has none of them (the program runs on the system's).
  dpkg_root --force-depends -i "$deb" >"$work/dpkg.log" 2>&1 ||
    { cat "$work/dpkg.log" >&2; fail "dpkg -i into the throw-away root"; }
  dpkg_root -s kelvaro | grep -q '^Status: install ok installed' || fail "not installed there"
  for e in "${expected_files[@]}"; do
    [ -f "$root/${e#* }" ] || fail "not installed: /${e#* }"
  done
  check_refuses_bad_port "$root/usr/bin/run_kelvaro"
  check_window_class "$root/usr/bin/run_kelvaro"

  step "removal"
  dpkg_root -r kelvaro >"$work/dpkg.log" 2>&1 ||
    { cat "$work/dpkg.log" >&2; fail "dpkg -r in the throw-away root"; }
  left=$(find "$root" -mindepth 1 -not -path "$root/var" -not -path "$root/var/*" \
         -not -type d)
  [ -z "$left" ] || fail "left after removal: $left"
  dpkg_root -s kelvaro 2>/dev/null | grep -q '^Status: install ok installed' &&
    fail "still installed after removal"
  [ "$(sha256sum /var/lib/dpkg/status)" = "$system_db" ] || fail "the system's package database changed"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "package: all checks passed ($deb)"
