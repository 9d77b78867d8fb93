# Accessibility on every toolkit, end to end; included from this folder's CMakeLists.txt.
# One test per toolkit, each on a desktop of its own, so they run side by side and a
# failure names the toolkit. Label "toolkits": `ctest -L toolkits` runs them alone.
# The sanitizer build leaves the toolkits out: they prove
# the toolkits, not the agent's memory, and would double the test command's time.
if(VANTOR_SANITIZE)
  return()
endif()
foreach(toolkit Gtk4 Qt5 Chromium Firefox Swing Gtk3Menus Gtk4WidgetFactory Calculator Writer)
  add_test(NAME e2e_toolkits_${toolkit}
    COMMAND ${CMAKE_SOURCE_DIR}/scripts/desktop -- ${VANTOR_E2E_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/test_toolkits.py ${toolkit})
  set_tests_properties(e2e_toolkits_${toolkit} PROPERTIES
    ENVIRONMENT "VANTOR_AGENT=$<TARGET_FILE:vantor-agent>"
    LABELS toolkits
    TIMEOUT 400)
endforeach()
