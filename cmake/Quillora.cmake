# quillora_test(NAME <target> SOURCES <files...> LIBS <targets...> [LABELS <labels...>] [TIMEOUT <s>]
#               [PROCESSORS <n>] [ALONE])
# Builds one GoogleTest executable and registers each of its tests with CTest.
# Labels: unit (pure code), x11 (needs the display the test runner provides), e2e (drives the app).
#
# Every test runs beside others: a test that needs a display, a bus, a sound server, a home or a
# port starts its own (testing/: Xvfb, TempHome, the recording desktop, ephemeral ports), and must
# hold on a machine busy with other work.
# PROCESSORS n: each test keeps n of the suite's slots while it runs (a real app, a browser, a
#   recording at 30 frames a second), so `make test` never runs more of them at once than the
#   machine has processors for.
# ALONE: nothing runs beside its tests. Only for a test that needs the whole machine; none does.
# Tests labelled e2e start first, then x11 ones: they take longest, and a fresh build has no times
# of an earlier run for ctest to order them by.
function(quillora_test)
  if(NOT QUILLORA_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "ALONE;SERIAL" "NAME;TIMEOUT;PROCESSORS" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  if(T_SERIAL)
    # The older name: such tests ran one at a time at the end of the suite, for their load.
    message(AUTHOR_WARNING "quillora_test(${T_NAME}): SERIAL is gone; taken as PROCESSORS 4 (see cmake/Quillora.cmake)")
    if(NOT T_PROCESSORS)
      set(T_PROCESSORS 4)
    endif()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_link_options(${T_NAME} PRIVATE ${QUILLORA_TEST_LINK_OPTIONS})
  # The discovery script passes properties on as a flat list, so a second label would be read as
  # the name of another property: discovery gets the first label, a script run after it sets all.
  list(GET T_LABELS 0 first_label)
  quillora_test_schedule(schedule LABELS ${T_LABELS} PROCESSORS ${T_PROCESSORS})
  if(T_ALONE)
    list(APPEND schedule RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${T_NAME}
    DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${first_label} TIMEOUT ${T_TIMEOUT} ${schedule}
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

# quillora_test_schedule(<out-var> LABELS <labels...> [PROCESSORS <n>])
# The scheduling properties quillora_test gives a test (COST from its labels and processors,
# PROCESSORS), as a flat list for gtest_discover_tests(... PROPERTIES ...) or set_tests_properties
# of tests registered without quillora_test.
function(quillora_test_schedule out)
  cmake_parse_arguments(S "" "PROCESSORS" "LABELS" ${ARGN})
  set(cost 1)
  if("x11" IN_LIST S_LABELS)
    set(cost 20)
  endif()
  if("e2e" IN_LIST S_LABELS)
    set(cost 60)
  endif()
  set(props "")
  if(S_PROCESSORS AND S_PROCESSORS GREATER 1)
    math(EXPR cost "${cost} * ${S_PROCESSORS}")
    list(APPEND props PROCESSORS ${S_PROCESSORS})
  endif()
  list(APPEND props COST ${cost})
  set(${out} ${props} PARENT_SCOPE)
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
  target_link_options(${B_NAME} PRIVATE ${QUILLORA_TEST_LINK_OPTIONS})
  # scripts/bench.sh runs every program in this folder.
  set_target_properties(${B_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()
include(LazyLibraries)
