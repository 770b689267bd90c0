# Helpers shared by the subsystem folders.
#
# kestro_library(NAME DEPS...)  builds every *.cpp of the calling folder into a
#                               static library NAME that links DEPS.
# kestro_tests(NAME DEPS...)    builds every tests/*.cpp of the calling folder into
#                               the test program NAME_tests and registers its cases.
# kestro_soak(NAME ARGS...)     registers a long run of NAME_tests under the ctest
#                               label "soak"; ARGS are put in its environment.

function(kestro_library name)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(sources)
    add_library(${name} STATIC ${sources})
    set(scope PUBLIC)
  else()
    # A folder of headers only.
    add_library(${name} INTERFACE)
    set(scope INTERFACE)
  endif()
  target_include_directories(${name} ${scope} ${PROJECT_SOURCE_DIR})
  if(ARGN)
    target_link_libraries(${name} ${scope} ${ARGN})
  endif()
endfunction()

function(kestro_tests name)
  if(NOT KESTRO_TESTS)
    return()
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${name}_tests ${sources})
  target_link_libraries(${name}_tests PRIVATE ${ARGN} kestro_testsupport GTest::gtest GTest::gtest_main)
  gtest_discover_tests(${name}_tests
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 600)
endfunction()

function(kestro_soak name filter)
  if(NOT KESTRO_TESTS)
    return()
  endif()
  add_test(NAME ${name}_soak COMMAND ${name}_tests --gtest_filter=${filter})
  set_tests_properties(${name}_soak PROPERTIES LABELS soak TIMEOUT 0 ENVIRONMENT "${ARGN}")
endfunction()
