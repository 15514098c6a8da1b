# orlavo_add_gtest(NAME n SOURCES ... LIBS ... LABEL unit|widget|e2e [TIMEOUT s])
# Widget and e2e tests get their platform from the environment set here, so a
# test binary never needs a display of its own unless the label asks for one.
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
  set(env "QT_QPA_PLATFORM=offscreen;ORLAVO_SOURCE_DIR=${PROJECT_SOURCE_DIR};ORLAVO_BINARY_DIR=${PROJECT_BINARY_DIR}")
  if(T_LABEL STREQUAL "e2e")
    set(env "ORLAVO_SOURCE_DIR=${PROJECT_SOURCE_DIR};ORLAVO_BINARY_DIR=${PROJECT_BINARY_DIR}")
  endif()
  gtest_discover_tests(${T_NAME}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT} ENVIRONMENT "${env}")
endfunction()
