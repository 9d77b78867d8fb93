# Java applications opened by the agent and read through accessibility; included from this
# folder's CMakeLists.txt.
add_test(NAME e2e_java
  COMMAND ${CMAKE_SOURCE_DIR}/scripts/desktop -- ${VANTOR_E2E_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/test_java.py)
set_tests_properties(e2e_java PROPERTIES
  ENVIRONMENT "VANTOR_AGENT=$<TARGET_FILE:vantor-agent>"
  TIMEOUT 300)
