# What the Windows build compiles against. Boost (Asio, Beast, and JSON and URL through their
# single-file sources), spdlog and fmt are used header-only from Debian's own headers: they are
# plain C++ and the same versions as the Linux build's. The host's include folder itself cannot
# go on the include path (its C library headers would shadow mingw's), so a folder of links to
# just these libraries stands in for it.
set(KELVARO_HOST_INCLUDE ${CMAKE_BINARY_DIR}/host-include)
file(MAKE_DIRECTORY ${KELVARO_HOST_INCLUDE})
foreach(lib boost spdlog fmt)
  if(NOT EXISTS /usr/include/${lib})
    message(FATAL_ERROR "/usr/include/${lib} is missing: run scripts/deps.sh")
  endif()
  file(CREATE_LINK /usr/include/${lib} ${KELVARO_HOST_INCLUDE}/${lib} SYMBOLIC)
endforeach()

add_library(kelvaro_windows_deps INTERFACE)
target_include_directories(kelvaro_windows_deps SYSTEM INTERFACE ${KELVARO_HOST_INCLUDE})
target_compile_definitions(kelvaro_windows_deps INTERFACE
  _WIN32_WINNT=0x0A00 WINVER=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX
  BOOST_ASIO_NO_DEPRECATED BOOST_JSON_NO_LIB BOOST_URL_NO_LIB BOOST_ALL_NO_LIB
  SPDLOG_FMT_EXTERNAL FMT_HEADER_ONLY KELVARO_WS_TLS=0
  # File names as wide strings: a user folder outside the ANSI code page still opens.
  SPDLOG_WCHAR_FILENAMES)
target_link_libraries(kelvaro_windows_deps INTERFACE
  ws2_32 mswsock iphlpapi crypt32 winhttp bcrypt)
# The compiler's runtime (libstdc++, libgcc, winpthread) goes into every program.
add_link_options(-static -static-libgcc -static-libstdc++)
# Big template-heavy objects (Beast, Asio) exceed the default section count of PE objects.
add_compile_options(-Wa,-mbig-obj)
set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
target_link_libraries(kelvaro_windows_deps INTERFACE Threads::Threads)
