# The Python host client (clients/python) against the real agent, end to end, with its
# example script; included from this folder's CMakeLists.txt.
add_test(NAME e2e_python_client
  COMMAND ${CMAKE_SOURCE_DIR}/scripts/desktop -- ${VANTOR_E2E_PYTHON} ${CMAKE_SOURCE_DIR}/clients/python/tests/test_client.py)
set_tests_properties(e2e_python_client PROPERTIES
  ENVIRONMENT "VANTOR_AGENT=$<TARGET_FILE:vantor-agent>"
  TIMEOUT 300)
