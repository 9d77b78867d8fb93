# vantor-agent --mcp end to end through the official MCP TypeScript SDK
# client; included from this folder's CMakeLists.txt. The SDK comes from the
# registry with npm ci, pinned by mcp/package-lock.json, into the build tree
# beside a copy of the test, where Node resolves it; again only when the lock
# file changed.
set(mcp_e2e_dir ${CMAKE_CURRENT_BINARY_DIR}/mcp)
foreach(file package.json package-lock.json mcp_client_test.mjs)
  configure_file(${CMAKE_CURRENT_SOURCE_DIR}/mcp/${file} ${mcp_e2e_dir}/${file} COPYONLY)
endforeach()
add_test(NAME e2e_mcp_sdk
  COMMAND sh -c "cmp -s package-lock.json node_modules/.vantor-lock || { npm ci --no-audit --no-fund && cp package-lock.json node_modules/.vantor-lock; }"
  WORKING_DIRECTORY ${mcp_e2e_dir})
set_tests_properties(e2e_mcp_sdk PROPERTIES FIXTURES_SETUP mcp_sdk TIMEOUT 600)

add_test(NAME e2e_mcp
  COMMAND ${CMAKE_SOURCE_DIR}/scripts/desktop -- node ${mcp_e2e_dir}/mcp_client_test.mjs
  WORKING_DIRECTORY ${mcp_e2e_dir})
set_tests_properties(e2e_mcp PROPERTIES
  FIXTURES_REQUIRED mcp_sdk
  ENVIRONMENT "VANTOR_AGENT=$<TARGET_FILE:vantor-agent>;VANTOR_GTK_FIXTURE=${CMAKE_SOURCE_DIR}/tests/fixtures/gtk_fixture.py"
  TIMEOUT 300)
