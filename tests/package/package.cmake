# The Debian package (cmake/Package.cmake), built by the test itself with CPack from this build
# folder, as `make package` builds it: contents, control fields, lintian, the desktop entry and
# AppStream validators, and an install and removal in a throw-away root. Needs lintian,
# desktop-file-utils, appstream and x11-utils (`make deps`); a missing one fails the test.
if(TARGET run_kelvaro AND NOT WIN32)
  add_test(NAME package_deb
           COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/package_test.sh ${PROJECT_BINARY_DIR}
                   ${PROJECT_VERSION})
  set_tests_properties(package_deb PROPERTIES LABELS package TIMEOUT 300)
endif()
