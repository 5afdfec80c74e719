# The Secret Service key store of the cache protection, tested against a real gnome-keyring in
# a private D-Bus session with its own HOME, so that no developer's keyring is touched. The
# locked-keyring case gets a session of its own: a locked keyring cannot be unlocked again
# without a prompt. Outside these sessions the same tests skip.
target_link_libraries(unit_tests PRIVATE PkgConfig::SECRET)

# Registered whether or not dbus-run-session and gnome-keyring are installed (`make deps`
# installs them): a missing tool fails these tests instead of hiding them.
set(_keyring_script ${CMAKE_CURRENT_BINARY_DIR}/approval_keyring_session.sh)
file(WRITE ${_keyring_script} [=[#!/usr/bin/env bash
# approval_keyring_session.sh <test binary> <gtest filter>
set -euo pipefail
binary=$1
filter=$2
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
mkdir -p "$home/data" "$home/run"
chmod 700 "$home/run"
export HOME=$home XDG_DATA_HOME=$home/data XDG_RUNTIME_DIR=$home/run KELVARO_PRIVATE_KEYRING=1
unset DISPLAY WAYLAND_DISPLAY
dbus-run-session -- bash -c '
  echo -n throwaway | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  exec "$0" --gtest_filter="$1"' "$binary" "$filter"
]=])
foreach(_case "unlocked;SecretServiceKeyStore.*" "locked;SecretServiceLockedKeyring.*")
  list(GET _case 0 _name)
  list(GET _case 1 _filter)
  add_test(NAME approval_keyring_${_name}
           COMMAND bash ${_keyring_script} $<TARGET_FILE:unit_tests> ${_filter})
  # A filter that matches nothing, or a skip, must not pass unnoticed.
  set_tests_properties(approval_keyring_${_name} PROPERTIES
    LABELS unit TIMEOUT 120
    FAIL_REGULAR_EXPRESSION "0 tests from 0 test suites ran|\\[  SKIPPED \\]")
endforeach()
