# The whole road end to end: the real program in a real window on a private Xvfb, against the
# stand-ins of tools/standins, inside a private mount and network namespace
# (scripts/standin-env.sh). The binary re-runs itself inside that namespace, so it has a main of
# its own.
if(KELVARO_GUI AND TARGET kelvaro_standins AND TARGET run_kelvaro)
  add_executable(e2e_test ${CMAKE_CURRENT_LIST_DIR}/e2e_test.cpp)
  # Header-only helpers of tests/support; the binary links none of kelvaro_test_support.
  target_include_directories(e2e_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(e2e_test PRIVATE GTest::gtest Boost::json Boost::headers Threads::Threads)
  target_compile_definitions(e2e_test PRIVATE
    BOOST_ASIO_NO_DEPRECATED
    KELVARO_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    KELVARO_RUN_KELVARO="$<TARGET_FILE:run_kelvaro>"
    KELVARO_STANDINS="$<TARGET_FILE:kelvaro_standins>")
  add_dependencies(e2e_test run_kelvaro kelvaro_standins)
  kelvaro_warnings(e2e_test)
  gtest_discover_tests(e2e_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30
                       PROPERTIES LABELS window TIMEOUT 300 RUN_SERIAL TRUE)
endif()

# The reconnect phase of `make soak` in a short form (about 30 s of drops): the stand-in drops
# and refuses connections, the program reopens and re-subscribes by itself, and the page's audit
# of the numbered feed must show nothing lost, repeated or out of order.
if(KELVARO_GUI AND TARGET kelvaro_standins AND TARGET run_kelvaro)
  add_test(NAME soak_reconnect
           COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/soak.sh ${PROJECT_BINARY_DIR})
  set_tests_properties(soak_reconnect PROPERTIES
    LABELS window TIMEOUT 300 RUN_SERIAL TRUE
    ENVIRONMENT "SOAK_MINUTES=1.5;SOAK_PHASES=reconnect;SOAK_NO_BUILD=1;SOAK_DIR=${CMAKE_CURRENT_BINARY_DIR}/soak_reconnect")
endif()
