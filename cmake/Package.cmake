# The Linux package: `make package` (CPack's `package` target) writes
# <build>/kelvaro_<version>_<arch>.deb. Its Depends are computed from the program by
# dpkg-shlibdeps; the version is the project's, here and in everything that shows one.
include(GNUInstallDirs)

set(KELVARO_PACKAGING ${PROJECT_SOURCE_DIR}/packaging/linux)
set(KELVARO_PACKAGING_OUT ${PROJECT_BINARY_DIR}/packaging)
# The AppStream component id; the desktop entry keeps the program's short name, which is also
# the window's class (X11 WM_CLASS, Wayland app id) that the desktop entry matches.
set(KELVARO_APPSTREAM_ID kr.co.vumo.kelvaro)
set(KELVARO_ICON_SIZES 16 32 48 64 128 256)

set(CPACK_PACKAGE_NAME kelvaro)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "${KELVARO_VENDOR}")
set(CPACK_PACKAGE_CONTACT "Kelvaro developers <kelvaro@vumo.co.kr>")

# The day of this version, as the Debian changelog writes dates.
execute_process(
  COMMAND date -u -R -d ${KELVARO_RELEASE_DATE}
  OUTPUT_VARIABLE KELVARO_RELEASE_DATE_RFC2822 OUTPUT_STRIP_TRAILING_WHITESPACE
  COMMAND_ERROR_IS_FATAL ANY)
configure_file(${KELVARO_PACKAGING}/kelvaro.metainfo.xml.in
               ${KELVARO_PACKAGING_OUT}/${KELVARO_APPSTREAM_ID}.metainfo.xml @ONLY)
configure_file(${KELVARO_PACKAGING}/changelog.in ${KELVARO_PACKAGING_OUT}/changelog @ONLY)
configure_file(${KELVARO_PACKAGING}/run_kelvaro.1.in ${KELVARO_PACKAGING_OUT}/run_kelvaro.1 @ONLY)

# The PNG icons are drawn from the SVG at build time, so the two never differ.
find_program(KELVARO_RSVG_CONVERT rsvg-convert REQUIRED)
set(_package_files)
foreach(size ${KELVARO_ICON_SIZES})
  set(_png ${KELVARO_PACKAGING_OUT}/icons/${size}/kelvaro.png)
  add_custom_command(
    OUTPUT ${_png}
    COMMAND ${KELVARO_RSVG_CONVERT} -w ${size} -h ${size} -o ${_png} ${KELVARO_PACKAGING}/kelvaro.svg
    DEPENDS ${KELVARO_PACKAGING}/kelvaro.svg
    VERBATIM)
  list(APPEND _package_files ${_png})
  install(FILES ${_png} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
endforeach()
# Manual page and changelog compressed as Debian wants them: no name or time stamp inside.
foreach(doc run_kelvaro.1 changelog)
  add_custom_command(
    OUTPUT ${KELVARO_PACKAGING_OUT}/${doc}.gz
    COMMAND sh -c "gzip -9 -n -c \"$1\" >\"$2\"" sh ${KELVARO_PACKAGING_OUT}/${doc}
            ${KELVARO_PACKAGING_OUT}/${doc}.gz
    DEPENDS ${KELVARO_PACKAGING_OUT}/${doc}
    VERBATIM)
  list(APPEND _package_files ${KELVARO_PACKAGING_OUT}/${doc}.gz)
endforeach()
add_custom_target(kelvaro_package_files ALL DEPENDS ${_package_files})

install(TARGETS run_kelvaro RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS kelvaro_web_extension LIBRARY DESTINATION ${KELVARO_WEB_EXTENSION_INSTALL_DIR})
install(FILES ${KELVARO_PACKAGING}/kelvaro.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${KELVARO_PACKAGING}/kelvaro.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(FILES ${KELVARO_PACKAGING_OUT}/${KELVARO_APPSTREAM_ID}.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${KELVARO_PACKAGING}/copyright ${KELVARO_PACKAGING_OUT}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/kelvaro)
install(FILES ${KELVARO_PACKAGING_OUT}/run_kelvaro.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(CPACK_GENERATOR DEB)
set(CPACK_SOURCE_GENERATOR "")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop companion of the V4 trading web application")
# Lines of the extended description stay within 80 columns (lintian).
set(CPACK_PACKAGE_DESCRIPTION
    "Opens the V4 trading web application in a WebKitGTK window and connects its
pages to the real-time service of the KIS Open API (Korea Investment &
Securities): a local HTTP server on 127.0.0.1 obtains the KIS approval key
from this PC's own address and keeps it for 24 hours, protected for the user
account, and a KIS real-time WebSocket connection passes every message into
the page.")
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The program ships stripped; the build keeps its debugging information.
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
include(CPack)
