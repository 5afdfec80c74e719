if(KELVARO_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  # GCC 12 reports false "maybe-uninitialized" warnings inside libstdc++ (std::regex, std::function)
  # once the sanitizers instrument it; a sanitizer build is not where warnings are judged.
  add_compile_options(-Wno-maybe-uninitialized)
  add_link_options(-fsanitize=address,undefined)
elseif(KELVARO_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  # GCC warns that TSan does not model the fences inside Boost.Asio's handler invocation; Asio
  # orders handlers through its own mutex, which TSan does see. Without this, -Werror fails.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-tsan -Wno-maybe-uninitialized)
  endif()
  add_link_options(-fsanitize=thread)
elseif(NOT KELVARO_SANITIZE STREQUAL "")
  message(FATAL_ERROR "KELVARO_SANITIZE must be empty, 'address' or 'thread'")
endif()
