# tessera_layer(NAME DEPS...): a static library from every .cpp of the calling folder.
function(tessera_layer name)
  file(GLOB _src CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(${name} STATIC ${_src})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  if(ARGN)
    target_link_libraries(${name} PUBLIC ${ARGN})
  endif()
endfunction()

# tessera_gtest(NAME SOURCES... LIBS libs...): a GoogleTest program registered with CTest.
# Tests are listed when CTest runs, not at build time, so a test binary never runs without
# the environment the tests set up.
function(tessera_gtest name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE
    TESSERA_SOURCE_DIR="${CMAKE_SOURCE_DIR}" TESSERA_BINARY_DIR="${CMAKE_BINARY_DIR}")
  # An empty LABELS value would swallow the next property name, so add it only when given.
  # Discovery flattens a list-valued ENVIRONMENT, so it carries one variable; scripts/test sets
  # TESSERA_LOG_DIR for the whole run.
  set(_props ENVIRONMENT "TESSERA_TEST_TMP=${CMAKE_BINARY_DIR}/test-tmp")
  if(T_LABELS)
    list(APPEND _props LABELS "${T_LABELS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES ${_props})
endfunction()
