# Keyboard and pointer input into a real GTK application, under several
# keyboard layouts; included from this folder's CMakeLists.txt.
add_test(NAME e2e_keyboard
  COMMAND ${CMAKE_SOURCE_DIR}/scripts/desktop -- ${VANTOR_E2E_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/test_keyboard.py)
set_tests_properties(e2e_keyboard PROPERTIES
  ENVIRONMENT "VANTOR_AGENT=$<TARGET_FILE:vantor-agent>"
  TIMEOUT 300)
