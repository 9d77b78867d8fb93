# The X11 backend's connections, errors, waits and monitor layout on a real
# server, and the agent against a server that stops answering.
add_executable(x11_connection_test ${CMAKE_CURRENT_LIST_DIR}/x11_connection_test.cc)
target_link_libraries(x11_connection_test PRIVATE vantor_platform_x11 GTest::gtest GTest::gtest_main GTest::gmock)
add_test(NAME e2e_x11_connection
  COMMAND ${CMAKE_SOURCE_DIR}/scripts/desktop -- $<TARGET_FILE:x11_connection_test>)
set_tests_properties(e2e_x11_connection PROPERTIES TIMEOUT 300)

add_test(NAME e2e_x11
  COMMAND ${CMAKE_SOURCE_DIR}/scripts/desktop -- ${VANTOR_E2E_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/test_x11.py)
set_tests_properties(e2e_x11 PROPERTIES
  ENVIRONMENT "VANTOR_AGENT=$<TARGET_FILE:vantor-agent>"
  TIMEOUT 300)
