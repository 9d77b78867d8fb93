# Accessibility end to end; included from this folder's CMakeLists.txt. The case
# before the accessibility bus starts needs a desktop of its own.
foreach(suite Accessibility BeforeTheBus)
  add_test(NAME e2e_accessibility_${suite}
    COMMAND ${CMAKE_SOURCE_DIR}/scripts/desktop -- ${VANTOR_E2E_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/test_accessibility.py ${suite})
  set_tests_properties(e2e_accessibility_${suite} PROPERTIES
    ENVIRONMENT "VANTOR_AGENT=$<TARGET_FILE:vantor-agent>"
    TIMEOUT 300)
endforeach()
