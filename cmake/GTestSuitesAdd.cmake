# Run when ctest loads the tests, or right after the program is linked (see
# mavrel_add_test_suites in MavrelTargets.cmake): lists the cases of one GoogleTest program and
# writes its ctest entries. Each entry runs whole test suites in one process. Small suites that
# follow each other share an entry, since starting a sanitized test program costs about a second
# on its own (the loader relocates the sanitizers' data of every package library); a suite that
# takes about MAVREL_SUITE_GROUP_SECONDS or more (its cases times TEST_CASE_SECONDS) has an entry
# of its own. An entry's COST is the seconds it is taken to need, so that a first run, which has
# no times yet, starts the long ones first.
#
# Inputs: TEST_EXECUTABLE, TEST_WORKING_DIR, TEST_NAME (the program's name, the entries' prefix),
# TEST_TIMEOUT (seconds a single case may take), TEST_CASE_SECONDS (about what a case takes),
# TEST_LABELS, TEST_ENV_MODIFICATION, CTEST_FILE.

set(MAVREL_SUITE_GROUP_SECONDS 16)

# Closes the group being gathered in mavrel_write_test_suites (a macro: it sets that function's
# variables).
macro(mavrel_end_suite_group)
  list(APPEND groups "${group}")
  set(cases_of_${group} ${group_cases})
  set(group "")
  set(group_cases 0)
endmacro()

# A function, so that what one program leaves in its variables does not reach the next one.
function(mavrel_write_test_suites)
  # Listed as under CI, where the cases of both database engines exist whether or not a
  # PostgreSQL server is given, so the list is the same at the build and in any test run.
  set(ci_before "$ENV{CI}")
  set(ci_was_set OFF)
  if(DEFINED ENV{CI})
    set(ci_was_set ON)
  endif()
  set(ENV{CI} true)
  execute_process(
    COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
    WORKING_DIRECTORY "${TEST_WORKING_DIR}"
    TIMEOUT 60
    OUTPUT_VARIABLE listing
    ERROR_VARIABLE listing_err
    RESULT_VARIABLE listing_rc)
  if(ci_was_set)
    set(ENV{CI} "${ci_before}")
  else()
    unset(ENV{CI})
  endif()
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

  # Groups of whole suites in listing order: "Suite" or "SuiteA+SuiteB+...", with their cases.
  if(NOT TEST_CASE_SECONDS)
    set(TEST_CASE_SECONDS 1)
  endif()
  math(EXPR group_cases_max "(${MAVREL_SUITE_GROUP_SECONDS} + ${TEST_CASE_SECONDS} - 1) / ${TEST_CASE_SECONDS}")
  set(groups "")
  set(group "")
  set(group_cases 0)
  foreach(suite IN LISTS suites)
    set(n ${cases_${suite}})
    # Names stay short enough to read in ctest's output.
    string(LENGTH "${group}+${suite}" name_length)
    if(group AND (n GREATER_EQUAL group_cases_max OR name_length GREATER 100))
      mavrel_end_suite_group()
    endif()
    if(group)
      string(APPEND group "+${suite}")
    else()
      set(group "${suite}")
    endif()
    math(EXPR group_cases "${group_cases} + ${n}")
    if(group_cases GREATER_EQUAL group_cases_max)
      mavrel_end_suite_group()
    endif()
  endforeach()
  if(group)
    mavrel_end_suite_group()
  endif()

  set(out "")
  foreach(group IN LISTS groups)
    set(n ${cases_of_${group}})
    # An entry may take as long as its first case is allowed, and for every further case 15 times
    # what a case takes, though never more than its cases would have had one by one: a slow
    # machine running other tests beside it stretches every case.
    math(EXPR timeout "${TEST_TIMEOUT} + 15 * ${TEST_CASE_SECONDS} * (${n} - 1)")
    math(EXPR timeout_apart "${TEST_TIMEOUT} * ${n}")
    if(timeout GREATER timeout_apart)
      set(timeout ${timeout_apart})
    endif()
    math(EXPR cost "${n} * ${TEST_CASE_SECONDS}")
    set(name "${TEST_NAME}/${group}")
    string(REPLACE "+" ".*:" filter "${group}")
    string(APPEND out
      "add_test([==[${name}]==] [==[${TEST_EXECUTABLE}]==] [==[--gtest_filter=${filter}.*]==])\n"
      "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${TEST_WORKING_DIR}]==]"
      " TIMEOUT ${timeout} COST ${cost}")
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
