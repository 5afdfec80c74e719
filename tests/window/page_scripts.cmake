# Every page script must at least parse: `node --check` on each file, with its placeholders
# (@NAME@) replaced by a value, and the function body PAGE_CALLS_BODY inside a function. Skipped
# where node is not installed.
set(_check_script ${CMAKE_CURRENT_BINARY_DIR}/check_page_script.sh)
file(WRITE ${_check_script} [=[#!/usr/bin/env bash
# check_page_script.sh <file.js>
set -euo pipefail
command -v node >/dev/null || { echo "node is not installed"; exit 77; }
file=$1
tmp=$(mktemp --suffix=.js)
trap 'rm -f "$tmp"' EXIT
case "$file" in
  *_body.js) { echo '(function (f, t, o) {'; cat "$file"; echo '});'; } >"$tmp" ;;
  *) sed 's/@[A-Z_]*@/0/g' "$file" >"$tmp" ;;
esac
node --check "$tmp"
]=])
foreach(_js ${KELVARO_PAGE_SCRIPTS})
  get_filename_component(_name ${_js} NAME_WE)
  add_test(NAME page_script_${_name} COMMAND bash ${_check_script} ${PROJECT_SOURCE_DIR}/${_js})
  set_tests_properties(page_script_${_name} PROPERTIES LABELS unit SKIP_RETURN_CODE 77)
endforeach()

# The WebView2 window's page-call script in Chromium (the engine family of WebView2, which Wine
# lacks), under a page as hostile as a page can be. Skipped where Chromium is not installed.
find_package(Python3 COMPONENTS Interpreter)
if(Python3_Interpreter_FOUND)
  add_test(NAME webview2_page_scripts_in_chromium
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/webview2_page_scripts_test.py
                   ${PROJECT_SOURCE_DIR}/src/kelvaro/window/scripts)
  set_tests_properties(webview2_page_scripts_in_chromium PROPERTIES
    LABELS window TIMEOUT 240 SKIP_RETURN_CODE 77)
endif()
