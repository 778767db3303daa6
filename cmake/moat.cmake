# moat_module(<name> [DEPS <targets>...] [TEST_DEPS <targets>...])
#
# One static library per source directory: every .cpp beside the calling
# CMakeLists.txt except *_test.cpp and main.cpp goes into the library mw_<name>; the
# *_test.cpp files form the test program <name>_test, registered with CTest.
# Headers are included by their path under src/ ("errors/error.h").
function(moat_module name)
  cmake_parse_arguments(M "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  file(GLOB tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp")
  if(tests)
    list(REMOVE_ITEM srcs ${tests})
  endif()
  # A program's main.cpp is built by its own add_executable.
  list(REMOVE_ITEM srcs "${CMAKE_CURRENT_SOURCE_DIR}/main.cpp")
  set(lib mw_${name})
  if(srcs)
    add_library(${lib} STATIC ${srcs})
    target_include_directories(${lib} PUBLIC "${PROJECT_SOURCE_DIR}/src" "${PROJECT_BINARY_DIR}/gen")
    target_link_libraries(${lib} PUBLIC ${M_DEPS})
  else()
    add_library(${lib} INTERFACE)
    target_include_directories(${lib} INTERFACE "${PROJECT_SOURCE_DIR}/src" "${PROJECT_BINARY_DIR}/gen")
    target_link_libraries(${lib} INTERFACE ${M_DEPS})
  endif()
  set_property(GLOBAL APPEND PROPERTY MOAT_LIBS ${lib})
  if(MOAT_TESTS AND tests)
    add_executable(${name}_test ${tests})
    target_link_libraries(${name}_test PRIVATE ${lib} ${M_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    target_compile_definitions(${name}_test PRIVATE MOAT_TESTDATA="${CMAKE_CURRENT_SOURCE_DIR}/testdata")
    gtest_discover_tests(${name}_test
      WORKING_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}"
      DISCOVERY_MODE PRE_TEST
      PROPERTIES LABELS ${name})
  endif()
endfunction()
