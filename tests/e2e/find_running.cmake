# findRunning on the real X11 backend, with our GTK fixture on a private desktop.
add_executable(find_running_test ${CMAKE_CURRENT_LIST_DIR}/find_running_test.cc)
target_link_libraries(find_running_test PRIVATE vantor_scripted vantor_platform_x11 vantor_platform_session GTest::gtest GTest::gtest_main)
target_compile_definitions(find_running_test PRIVATE VANTOR_FIXTURES="${CMAKE_SOURCE_DIR}/tests/fixtures")
add_test(NAME e2e_find_running
  COMMAND ${CMAKE_SOURCE_DIR}/scripts/desktop -- $<TARGET_FILE:find_running_test>)
set_tests_properties(e2e_find_running PROPERTIES TIMEOUT 300)
