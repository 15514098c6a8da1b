# orlavo_add_gtest(NAME n SOURCES ... LIBS ... LABEL unit|widget|e2e [TIMEOUT s])
# The test main (tests/support) puts every test process on the offscreen
# platform and sets ORLAVO_SOURCE_DIR / ORLAVO_BINARY_DIR for it.
include(GoogleTest)

function(orlavo_add_gtest)
  cmake_parse_arguments(T "" "NAME;LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  # Tests include the windows' generated ui_*.h; they have no forms of their own.
  set_target_properties(${T_NAME} PROPERTIES AUTOUIC OFF)
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock orlavo_test_support)
  gtest_discover_tests(${T_NAME}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT})
endfunction()
