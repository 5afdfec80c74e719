# The Windows program's resources: its icon (rendered at build time from the Linux package's
# artwork, so no image is committed twice), its application manifest and its version
# information, all compiled by windres from one resource script. Sets KELVARO_RESOURCE_SCRIPT.
# Also kelvaro_split_debug_info(<target>): the debug information beside the exe.

find_program(KELVARO_RSVG_CONVERT rsvg-convert)
if(NOT KELVARO_RSVG_CONVERT)
  message(FATAL_ERROR "rsvg-convert is missing: run scripts/deps-windows.sh (librsvg2-bin)")
endif()
find_package(Python3 REQUIRED COMPONENTS Interpreter)

# Every size Windows asks an icon for, at 100 % to 200 % scale (small icons, lists, tiles).
set(KELVARO_ICON_SIZES 16 20 24 32 40 48 64 96 128 256)
set(_svg ${PROJECT_SOURCE_DIR}/packaging/linux/kelvaro.svg)
set(_icon_dir ${CMAKE_BINARY_DIR}/icon)
set(_pngs)
foreach(size IN LISTS KELVARO_ICON_SIZES)
  set(_png ${_icon_dir}/kelvaro-${size}.png)
  add_custom_command(OUTPUT ${_png}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_icon_dir}
    COMMAND ${KELVARO_RSVG_CONVERT} --width=${size} --height=${size} --format=png
            --output=${_png} ${_svg}
    DEPENDS ${_svg}
    VERBATIM)
  list(APPEND _pngs ${_png})
endforeach()
set(KELVARO_ICO ${_icon_dir}/kelvaro.ico)
add_custom_command(OUTPUT ${KELVARO_ICO}
  COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/cmake/make_ico.py ${KELVARO_ICO} ${_pngs}
  DEPENDS ${_pngs} ${PROJECT_SOURCE_DIR}/cmake/make_ico.py
  COMMENT "The program's icon, ${KELVARO_ICON_SIZES} px"
  VERBATIM)

# Version information: the project's version, the maker as the Debian package names it.
set(KELVARO_FILE_VERSION_COMMAS
    "${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},0")
set(KELVARO_FILE_VERSION_DOTS
    "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0")
set(KELVARO_COMPANY "${KELVARO_VENDOR}")
set(KELVARO_FILE_DESCRIPTION "${KELVARO_NAME_KO}")
string(SUBSTRING "${KELVARO_RELEASE_DATE}" 0 4 _year)
set(KELVARO_COPYRIGHT "Copyright ${_year} ${KELVARO_VENDOR}")
set(KELVARO_MANIFEST ${CMAKE_BINARY_DIR}/run_kelvaro.manifest)
configure_file(${PROJECT_SOURCE_DIR}/src/run_kelvaro.manifest.in ${KELVARO_MANIFEST} @ONLY)
set(KELVARO_RESOURCE_SCRIPT ${CMAKE_BINARY_DIR}/run_kelvaro.rc)
configure_file(${PROJECT_SOURCE_DIR}/src/run_kelvaro.rc.in ${KELVARO_RESOURCE_SCRIPT} @ONLY)
# windres reads the icon and the manifest; CMake does not see those reads on its own.
set_source_files_properties(${KELVARO_RESOURCE_SCRIPT} PROPERTIES
  OBJECT_DEPENDS "${KELVARO_ICO};${KELVARO_MANIFEST};${PROJECT_SOURCE_DIR}/src/kelvaro/window/webview2/resources.h")
set_property(SOURCE ${KELVARO_RESOURCE_SCRIPT} APPEND PROPERTY INCLUDE_DIRECTORIES
             ${PROJECT_SOURCE_DIR}/src)

# kelvaro_split_debug_info(<target>): after each link, the target's debug information moves
# into <name>.debug beside it and the exe keeps only a link to that file (.gnu_debuglink, with
# its checksum): the exe the installer packs stays small, and a crash dump from a user's PC is
# read with the .debug of the same build (gdb and other DWARF readers follow the link).
if(NOT CMAKE_OBJCOPY)
  find_program(CMAKE_OBJCOPY ${KELVARO_MINGW_PREFIX}-objcopy)
endif()
function(kelvaro_split_debug_info target)
  set(_exe $<TARGET_FILE:${target}>)
  set(_debug $<TARGET_FILE_DIR:${target}>/$<TARGET_FILE_BASE_NAME:${target}>.debug)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug ${_exe} ${_debug}
    COMMAND ${CMAKE_OBJCOPY} --strip-debug --add-gnu-debuglink=${_debug} ${_exe}
    COMMENT "Debug information of ${target} into $<TARGET_FILE_BASE_NAME:${target}>.debug"
    VERBATIM)
endfunction()
