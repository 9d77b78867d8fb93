# resolve_app, open_app and activate end to end; included from this folder's
# CMakeLists.txt. Both window-manager modes run in one desktop.
add_test(NAME e2e_open
  COMMAND ${CMAKE_SOURCE_DIR}/scripts/desktop -- ${VANTOR_E2E_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/test_open.py)
set_tests_properties(e2e_open PROPERTIES
  ENVIRONMENT "VANTOR_AGENT=$<TARGET_FILE:vantor-agent>"
  TIMEOUT 400)
