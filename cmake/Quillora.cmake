# quillora_test(NAME <target> SOURCES <files...> LIBS <targets...> [LABELS <labels...>] [SERIAL])
# SERIAL: the tests run alone (real-time capture that other tests' load would starve).
# Builds one GoogleTest executable and registers each of its tests with CTest.
# Labels: unit (pure code), x11 (needs the display the test runner provides), e2e (drives the app).
function(quillora_test)
  if(NOT QUILLORA_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "SERIAL" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  # The discovery script passes properties on as a flat list, so a second label would be read as
  # the name of another property: discovery gets the first label, a script run after it sets all.
  list(GET T_LABELS 0 first_label)
  set(serial "")
  if(T_SERIAL)
    set(serial RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${T_NAME}
    DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${first_label} TIMEOUT ${T_TIMEOUT} ${serial}
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  list(LENGTH T_LABELS label_count)
  if(label_count GREATER 1)
    set(label_script "${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}_labels.cmake")
    file(WRITE "${label_script}"
      "foreach(test_name IN LISTS ${T_NAME}_TESTS)\n"
      "  set_tests_properties(\"\${test_name}\" PROPERTIES LABELS \"${T_LABELS}\")\n"
      "endforeach()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${label_script}")
  endif()
endfunction()

# quillora_bench(NAME <target> SOURCES <files...> LIBS <targets...>)
# Google Benchmark executable; `make bench` runs every target registered here.
function(quillora_bench)
  if(NOT QUILLORA_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${B_NAME} ${B_SOURCES})
  target_link_libraries(${B_NAME} PRIVATE ${B_LIBS} benchmark::benchmark)
  # scripts/bench.sh runs every program in this folder.
  set_target_properties(${B_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()
include(LazyLibraries)
