# Helpers for component libraries, tests and benchmarks.

# agent_component(NAME SOURCES ... DEPS ...): the library agent_NAME from src/NAME. Components
# are added lowest first, so a dependency on a component that is not defined yet breaks the
# one-way rule and stops the configuration.
function(agent_component name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  foreach(dep ${A_DEPS})
    if(dep MATCHES "^agent_" AND NOT TARGET ${dep})
      message(FATAL_ERROR "agent_${name} depends on ${dep}, which comes later (or does not exist)")
    endif()
  endforeach()
  add_library(agent_${name} STATIC ${A_SOURCES})
  target_include_directories(agent_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src
                                                  ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(agent_${name} PUBLIC ${A_DEPS} Threads::Threads)
endfunction()

# agent_test(NAME SOURCES ... DEPS ... [LABELS ...]): a GoogleTest binary registered with CTest.
# Tests run with the source tree's tests/fixtures available as AGENT_FIXTURES.
function(agent_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    AGENT_FIXTURES="${PROJECT_SOURCE_DIR}/tests/fixtures"
    AGENT_BINARY_DIR="${PROJECT_BINARY_DIR}"
    AGENT_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${A_TIMEOUT} LABELS "${A_LABELS}")
  if(NOT "integration" IN_LIST A_LABELS)
    set_property(GLOBAL APPEND PROPERTY AGENT_UNIT_TESTS ${name})
  endif()
endfunction()

# agent_bench(NAME SOURCES ... DEPS ...): a Google Benchmark binary (not run by CTest).
function(agent_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark)
endfunction()
