#!/usr/bin/env bash
# Runs the tests of one build folder through CTest; extra arguments go to ctest.
# Without a display, the whole run happens under a private Xvfb server.
set -euo pipefail
build=${1:?build folder}
shift
cd "$build"
if [ -z "${DISPLAY:-}" ] && [ "${KELVARO_UNDER_XVFB:-}" != 1 ]; then
  export KELVARO_UNDER_XVFB=1
  exec xvfb-run -a -s "-screen 0 1600x1000x24 -nolisten tcp" \
    ctest --output-on-failure --no-tests=error -j "$(nproc)" "$@"
fi
exec ctest --output-on-failure --no-tests=error -j "$(nproc)" "$@"
