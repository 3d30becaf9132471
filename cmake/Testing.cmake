# One GoogleTest executable per test folder: every *_test.cpp in it. Each
# test carries its executable's name as a label, so a run can pick whole
# folders (ctest -L takes a regular expression).
function(portfolio_tests name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    PORTFOLIO_BINARY="$<TARGET_FILE:portfolio>"
    PORTFOLIO_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  add_dependencies(${name} portfolio)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 300 LABELS ${name})
endfunction()
