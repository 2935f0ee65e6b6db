# Run by ctest when it loads the tests (see mavrel_add_test_suites in MavrelTargets.cmake): lists
# the cases of one GoogleTest program and writes one ctest entry per test suite, which runs every
# case of that suite in one process.
#
# Inputs: TEST_EXECUTABLE, TEST_WORKING_DIR, TEST_NAME (the program's name, the entries' prefix),
# TEST_TIMEOUT (seconds a single case may take), TEST_LABELS, TEST_ENV_MODIFICATION, CTEST_FILE.

# A function, so that what one program leaves in its variables does not reach the next one.
function(mavrel_write_test_suites)
  execute_process(
    COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
    WORKING_DIRECTORY "${TEST_WORKING_DIR}"
    TIMEOUT 60
    OUTPUT_VARIABLE listing
    ERROR_VARIABLE listing_err
    RESULT_VARIABLE listing_rc)
  if(NOT listing_rc EQUAL 0)
    message(FATAL_ERROR "Listing the cases of ${TEST_EXECUTABLE} failed (${listing_rc}):\n${listing}\n${listing_err}")
  endif()

  # The listing gives each suite as "Suite." (a typed suite adds "  # TypeParam = ...") and its
  # cases below it, indented by two spaces.
  string(REPLACE ";" "\\;" listing "${listing}")
  string(REPLACE "\n" ";" lines "${listing}")
  set(suites "")
  set(suite "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
      set(suite "${CMAKE_MATCH_1}")
      if(suite MATCHES "^DISABLED_|/DISABLED_")
        set(suite "")
      endif()
    elseif(suite AND line MATCHES "^  ([^ ]+)")
      if(NOT CMAKE_MATCH_1 MATCHES "^DISABLED_")
        if(NOT DEFINED cases_${suite})
          list(APPEND suites "${suite}")
          set(cases_${suite} 0)
        endif()
        math(EXPR cases_${suite} "${cases_${suite}} + 1")
      endif()
    endif()
  endforeach()

  set(out "")
  foreach(suite IN LISTS suites)
    set(n ${cases_${suite}})
    # A suite may take as long as its first case is allowed, and a little more for every further
    # case; most cases take about a second.
    math(EXPR timeout "${TEST_TIMEOUT} + 15 * (${n} - 1)")
    set(name "${TEST_NAME}/${suite}")
    string(APPEND out
      "add_test([==[${name}]==] [==[${TEST_EXECUTABLE}]==] [==[--gtest_filter=${suite}.*]==])\n"
      "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${TEST_WORKING_DIR}]==]"
      " TIMEOUT ${timeout} COST ${n}")
    if(TEST_LABELS)
      string(APPEND out " LABELS [==[${TEST_LABELS}]==]")
    endif()
    if(TEST_ENV_MODIFICATION)
      string(APPEND out " ENVIRONMENT_MODIFICATION [==[${TEST_ENV_MODIFICATION}]==]")
    endif()
    string(APPEND out ")\n")
  endforeach()
  file(WRITE "${CTEST_FILE}" "${out}")
endfunction()

mavrel_write_test_suites()
