# The protocol reference (docs/protocol.md) replayed against the real agent, and the manual
# pages rendered by man; included from this folder's CMakeLists.txt.
add_test(NAME e2e_reference
  COMMAND ${CMAKE_SOURCE_DIR}/scripts/desktop -- ${VANTOR_E2E_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/test_reference.py)
set_tests_properties(e2e_reference PROPERTIES
  ENVIRONMENT "VANTOR_AGENT=$<TARGET_FILE:vantor-agent>"
  TIMEOUT 300)

# Each page renders without a warning from man or groff, with its name and synopsis.
foreach(page IN LISTS VANTOR_MAN_PAGES)
  get_filename_component(name ${page} NAME_WE)
  add_test(NAME docs_man_${name}
    COMMAND sh -c [[out=$(MANWIDTH=80 man --warnings -l "$1" 2>&1 >/dev/null) && [ -z "$out" ] || { echo "$out"; exit 1; }
page=$(MANWIDTH=80 man -l "$1") && echo "$page" | grep -q "^SYNOPSIS" && echo "$page" | grep -q "^ *$2 "]] sh ${page} ${name})
endforeach()
