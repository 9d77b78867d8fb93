# Displays, windows and applications end to end; included from this folder's
# CMakeLists.txt. Both window-manager modes run in one desktop: the openbox
# cases start and stop openbox themselves.
add_test(NAME e2e_observe
  COMMAND ${CMAKE_SOURCE_DIR}/scripts/desktop -- ${VANTOR_E2E_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/test_observe.py)
set_tests_properties(e2e_observe PROPERTIES
  ENVIRONMENT "VANTOR_AGENT=$<TARGET_FILE:vantor-agent>"
  TIMEOUT 300)
