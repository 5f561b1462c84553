# Run by CTest (through a test program's TEST_INCLUDE_FILES entry): registers one test per
# GoogleTest suite of the program, listed from the program itself when it is newer than the
# last list. A process per suite rather than per test: starting a sanitizer build of a large
# test program costs more than most of its tests.
# Set by the caller: suite_program, suite_prefix, suite_list, suite_workdir, suite_timeout,
# suite_environment (a list of VAR=VALUE, may be empty).
if(NOT EXISTS "${suite_list}" OR "${suite_program}" IS_NEWER_THAN "${suite_list}")
  execute_process(COMMAND "${suite_program}" --gtest_list_tests
                  WORKING_DIRECTORY "${suite_workdir}"
                  OUTPUT_VARIABLE listing ERROR_VARIABLE listing_error RESULT_VARIABLE status
                  TIMEOUT 60)
  if(NOT status EQUAL 0)
    # A program that cannot list its tests is a failed test, not a quietly smaller run; no
    # list is kept, so the next run lists again.
    string(REPLACE "\n" " " listing_error "${listing_error}")
    message(WARNING "${suite_program} --gtest_list_tests ended with ${status}: ${listing_error}")
    add_test("${suite_prefix}:LIST" "${CMAKE_COMMAND}" -E false)
    return()
  else()
    set(body "")
    set(suite "")
    set(count 0)
    string(REPLACE "\n" ";" lines "${listing}")
    foreach(line IN LISTS lines)
      if(line MATCHES "^  [^ ]")
        math(EXPR count "${count} + 1")
      elseif(line MATCHES "^([^ #][^ ]*)\\.")
        if(NOT suite STREQUAL "")
          string(APPEND body "velomarch_suite([=[${suite}]=] ${count})\n")
        endif()
        set(suite "${CMAKE_MATCH_1}")
        set(count 0)
      endif()
    endforeach()
    if(NOT suite STREQUAL "")
      string(APPEND body "velomarch_suite([=[${suite}]=] ${count})\n")
    endif()
    file(WRITE "${suite_list}" "${body}")
  endif()
endif()

macro(velomarch_suite suite count)
  set(name "${suite_prefix}:${suite}")
  add_test("${name}" "${suite_program}" "--gtest_filter=${suite}.*")
  # COST orders a fresh tree's first run: the longest suites start first.
  set_tests_properties("${name}" PROPERTIES WORKING_DIRECTORY "${suite_workdir}"
                       TIMEOUT "${suite_timeout}" COST "${count}")
  if(suite_environment)
    set_tests_properties("${name}" PROPERTIES ENVIRONMENT "${suite_environment}")
  endif()
endmacro()
include("${suite_list}")
