# Records the source revision (40 hex digits, or 40 zeros outside a git checkout) at configure time.
execute_process(
  COMMAND git rev-parse HEAD
  WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
  OUTPUT_VARIABLE AGENT_REVISION
  OUTPUT_STRIP_TRAILING_WHITESPACE
  ERROR_QUIET
  RESULT_VARIABLE AGENT_REVISION_RC)
if(NOT AGENT_REVISION_RC EQUAL 0 OR NOT AGENT_REVISION MATCHES "^[0-9a-f]+$")
  set(AGENT_REVISION "0000000000000000000000000000000000000000")
endif()
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/cmake/revision.h.in
               ${CMAKE_CURRENT_BINARY_DIR}/generated/base/revision.h @ONLY)
