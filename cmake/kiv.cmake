# kiv_unit_test(<name> [REALTIME] SOURCES ... LIBS ...)
# One GoogleTest executable; every test in it is registered with CTest.
# REALTIME: the tests check real-time pacing (frame rates, no lost frames),
# so they run alone rather than beside the rest of the suite.
function(kiv_unit_test name)
  if(NOT KIV_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "REALTIME" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main)
  set(serial FALSE)
  if(T_REALTIME)
    set(serial TRUE)
  endif()
  # The list is read from the (sanitised) executable when the tests run:
  # give that as long as a loaded machine needs. Each property takes one
  # value here: the discovery passes its properties on as one flat list, so
  # a list value would spill into the next property (leak checks are on by
  # default under AddressSanitizer).
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
    PROPERTIES ENVIRONMENT "UBSAN_OPTIONS=print_stacktrace=1" RUN_SERIAL ${serial})
endfunction()

# kiv_e2e_test(<name> <script> [args...])
# An end-to-end test written in Python that runs the real programs in a sandbox root.
# The time limit only stops a test that hangs: a class that starts the
# sanitised recorder for each of its cases takes minutes on a loaded machine
# (LoginTest, six starts: 175-260 s at a load of 45-55 on 8 cores).
function(kiv_e2e_test name script)
  add_test(NAME ${name}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/${script} ${ARGN})
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "KIV_BUILD=${CMAKE_BINARY_DIR};PYTHONPATH=${CMAKE_SOURCE_DIR}/tests/e2e;PYTHONDONTWRITEBYTECODE=1"
    TIMEOUT 900)
endfunction()

# kiv_e2e_test_classes(<name> <script> <class>...)
# One CTest entry per test class of a long script ("<name>.<class>"), so the
# classes run side by side and each has its own time limit.
function(kiv_e2e_test_classes name script)
  foreach(cls ${ARGN})
    kiv_e2e_test(${name}.${cls} ${script} ${cls})
  endforeach()
endfunction()
