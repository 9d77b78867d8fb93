# libFuzzer targets, built only with -DVANTOR_FUZZ=ON (clang). Each target
# is registered for scripts/fuzz, which runs one by name or all of them:
#
#   vantor_fuzz_target(NAME request_fuzz
#     SOURCES request_fuzz.cc
#     LIBS vantor_scripted
#     CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus      # seed inputs, kept in the tree
#     [DICT ${CMAKE_CURRENT_SOURCE_DIR}/dict.txt]
#     [MAX_LEN 131072])                              # longest input tried, bytes
#
# The target runs one input at a time on the calling thread: a target must
# not start a thread per input (coverage would then differ from run to
# run, and thread start-up dominates the rate).
function(vantor_fuzz_target)
  cmake_parse_arguments(F "" "NAME;CORPUS;DICT;MAX_LEN" "SOURCES;LIBS" ${ARGN})
  if(NOT VANTOR_FUZZ)
    return()
  endif()
  if(NOT F_NAME OR NOT F_SOURCES OR NOT F_CORPUS)
    message(FATAL_ERROR "vantor_fuzz_target needs NAME, SOURCES and CORPUS")
  endif()
  if(NOT F_MAX_LEN)
    set(F_MAX_LEN 4096)
  endif()
  add_executable(${F_NAME} ${F_SOURCES})
  target_compile_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS} -fsanitize=fuzzer)
  add_dependencies(fuzz_targets ${F_NAME})
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzz-targets/${F_NAME}
    CONTENT "binary=$<TARGET_FILE:${F_NAME}>\ncorpus=${F_CORPUS}\ndict=${F_DICT}\nmax_len=${F_MAX_LEN}\n")
endfunction()

if(VANTOR_FUZZ)
  add_custom_target(fuzz_targets)
endif()
