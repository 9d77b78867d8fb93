# The agent's modules end to end; included from this folder's CMakeLists.txt.
add_test(NAME e2e_modules
  COMMAND ${CMAKE_SOURCE_DIR}/scripts/desktop -- ${VANTOR_E2E_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/test_modules.py)
set_tests_properties(e2e_modules PROPERTIES
  ENVIRONMENT "VANTOR_AGENT=$<TARGET_FILE:vantor-agent>"
  TIMEOUT 300)
