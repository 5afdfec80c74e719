# The page contract (docs/kelvaro-bridge.d.ts) under TypeScript's checker, pinned in
# tools/typecheck and installed by scripts/npm-deps.sh (`make deps`): the demo page's script,
# and what the program really gives a page (answer_samples: its scripts and the local server's
# answers over real sockets). Without TypeScript installed the tests fail rather than skip.
add_executable(answer_samples ${CMAKE_CURRENT_LIST_DIR}/answer_samples.cpp)
target_link_libraries(answer_samples PRIVATE kelvaro_test_support)
kelvaro_warnings(answer_samples)

set(_typecheck ${CMAKE_CURRENT_LIST_DIR}/typecheck_test.sh)
add_test(NAME typecheck_demo_page COMMAND bash ${_typecheck} demo ${PROJECT_SOURCE_DIR})
add_test(NAME typecheck_program_answers
         COMMAND bash ${_typecheck} answers ${PROJECT_SOURCE_DIR} $<TARGET_FILE:answer_samples>)
set_tests_properties(typecheck_demo_page typecheck_program_answers PROPERTIES
  LABELS typecheck TIMEOUT 120)
