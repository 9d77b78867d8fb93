# The Debian package end to end; included from this folder's CMakeLists.txt. Only
# optimised builds are packaged: a sanitizer build's binaries are not what ships.
if(NOT VANTOR_SANITIZE)
  add_test(NAME e2e_package
    COMMAND ${CMAKE_SOURCE_DIR}/scripts/desktop -- ${VANTOR_E2E_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/test_package.py)
  set_tests_properties(e2e_package PROPERTIES
    ENVIRONMENT "VANTOR_AGENT=$<TARGET_FILE:vantor-agent>;VANTOR_CPACK_CONFIG=${CMAKE_BINARY_DIR}/CPackConfig.cmake"
    TIMEOUT 900)
endif()
