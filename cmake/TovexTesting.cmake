# tovex_add_test(NAME name SOURCES ... [LIBS ...] [DISPLAY] [LABELS ...] [ENV VAR=VALUE ...])
#
# Builds a GoogleTest program and registers each of its tests with CTest, so that ctest -j runs them in
# parallel. DISPLAY runs the program under its own Xvfb server (scripts/with-xvfb.sh picks a free display).
include(GoogleTest)
find_package(GTest REQUIRED)
find_package(Threads REQUIRED)

function(tovex_add_test)
  cmake_parse_arguments(T "DISPLAY" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  # tests_<label> builds every test program of that label (the TSan run builds only the integration
  # tests; a program not built is left out of a run filtered by label).
  foreach(label IN LISTS T_LABELS)
    if(NOT TARGET tests_${label})
      add_custom_target(tests_${label})
    endif()
    add_dependencies(tests_${label} ${T_NAME})
  endforeach()
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_include_directories(${T_NAME} PRIVATE ${TOVEX_SOURCE_ROOT} ${TOVEX_SOURCE_ROOT}/tests)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  # Labels and environment may be lists, which gtest_discover_tests' PROPERTIES flattens: they are set
  # by a script that ctest includes after the discovered tests.
  set(props_script "${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}_properties.cmake")
  file(WRITE "${props_script}" "foreach(t IN LISTS ${T_NAME}_TESTS)\n"
       "  set_tests_properties(\"\${t}\" PROPERTIES LABELS [==[${T_LABELS}]==] ENVIRONMENT [==[${T_ENV}]==])\n"
       "endforeach()\n")
  if(T_DISPLAY)
    set_property(TARGET ${T_NAME} PROPERTY CROSSCOMPILING_EMULATOR ${TOVEX_SOURCE_ROOT}/scripts/with-xvfb.sh)
  endif()
  # tests_integration builds the programs of the integration tests alone (the TSan run builds no more).
  if("integration" IN_LIST T_LABELS)
    if(NOT TARGET tests_integration)
      add_custom_target(tests_integration)
    endif()
    add_dependencies(tests_integration ${T_NAME})
  endif()
  gtest_discover_tests(${T_NAME} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT ${T_TIMEOUT})
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${props_script}")
endfunction()
