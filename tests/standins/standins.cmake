# The KIS real-time stand-in's session rules, from outside: the real stand-in program and
# WebSocket clients on loopback. The lost-network case runs again under
# scripts/standin-netns.sh, which puts the stand-in behind a link the test takes down (root, or
# unprivileged user namespaces, and iproute2).
if(TARGET kelvaro_standins)
  add_executable(standins_realtime_test ${CMAKE_CURRENT_LIST_DIR}/standins_realtime_test.cpp)
  find_package(OpenSSL REQUIRED)
  target_link_libraries(standins_realtime_test PRIVATE
    GTest::gtest_main Boost::json Boost::headers OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
  target_compile_definitions(standins_realtime_test PRIVATE
    BOOST_ASIO_NO_DEPRECATED
    KELVARO_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    KELVARO_STANDINS="$<TARGET_FILE:kelvaro_standins>")
  add_dependencies(standins_realtime_test kelvaro_standins)
  kelvaro_warnings(standins_realtime_test)
  gtest_discover_tests(standins_realtime_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30
                       PROPERTIES LABELS integration TIMEOUT 120)
  add_test(NAME standins_realtime_lost_network
           COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/standin-netns.sh
                   $<TARGET_FILE:kelvaro_standins>
                   ${CMAKE_CURRENT_BINARY_DIR}/standins-netns-state
                   --services approval,realtime --approval-port 0 --tick-rate 20
                   --ping-interval 0.2 --pong-timeout 1
                   -- $<TARGET_FILE:standins_realtime_test>
                   --gtest_filter=*ALostNetwork*)
  set_tests_properties(standins_realtime_lost_network PROPERTIES
    LABELS integration TIMEOUT 120 SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
endif()
