# The tests of the aarch64 cross build that need a kernel of the target's own (label kernel,
# which its run under qemu's user mode leaves out), and any others that that run skipped, as a
# script for the emulated robot, which runs them on Debian's arm64 kernel: each with its own
# command, folder and environment as ctest gives them, but without the emulator in front of the
# command and without ROBOT_TEST_EMULATOR, so that they run as on a Pi.
#
#   cmake -DCROSS=BUILD -DRESULTS=JUNIT.xml -DOUT=SCRIPT -DSKIPPED=LIST -P machine_suite.cmake
#
# RESULTS is the user-mode run's report (ctest --output-junit); SKIPPED gets the names of the
# tests that it skipped, one a line, for the run to find each among the machine's results. The
# script prints one line per test, "suite: ok NAME", "suite: SKIPPED NAME" or "suite: FAIL NAME"
# with the end of its output, then "suite: N passed, N failed, N skipped".
cmake_minimum_required(VERSION 3.25)
if(NOT EXISTS ${RESULTS})
  message(FATAL_ERROR "no results of the user-mode tests in ${RESULTS}: scripts/cross aarch64 "
                      "runs them")
endif()
file(READ ${RESULTS} junit)
string(REGEX MATCHALL "<testcase name=\"[^\"]*\"[^>]*status=\"notrun\"" cases "${junit}")
set(skipped "")
foreach(case ${cases})
  string(REGEX REPLACE "^<testcase name=\"([^\"]*)\".*" "\\1" name "${case}")
  list(APPEND skipped "${name}")
endforeach()

execute_process(COMMAND ${CMAKE_CTEST_COMMAND} --test-dir ${CROSS} -N --show-only=json-v1
                OUTPUT_VARIABLE json RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "ctest cannot list the tests of ${CROSS}")
endif()

# The emulator's words, which ctest puts in front of each test binary of a cross build.
include(${CROSS}/tests/test_emulator.cmake)
separate_arguments(emulator UNIX_COMMAND "$ENV{ROBOT_TEST_EMULATOR}")
list(LENGTH emulator emulator_words)

function(quoted out word)
  string(REPLACE "'" "'\\''" word "${word}")
  set(${out} "'${word}'" PARENT_SCOPE)
endfunction()

set(script "# Made by tests/vm/machine_suite.cmake from ${RESULTS}\n")
string(APPEND script "passed=0; failed=0; skipped=0; mkdir -p /tmp/suite\n")
string(JSON count LENGTH "${json}" tests)
math(EXPR last "${count} - 1")
set(names "")
set(found 0)
set(kernel 0)
set(unlabelled 0)
foreach(i RANGE ${last})
  string(JSON name GET "${json}" tests ${i} name)
  list(APPEND names "${name}")
  set(labels "")
  string(JSON properties_count LENGTH "${json}" tests ${i} properties)
  math(EXPR properties_last "${properties_count} - 1")
  foreach(p RANGE ${properties_last})
    string(JSON property GET "${json}" tests ${i} properties ${p} name)
    if(property STREQUAL "LABELS")
      string(JSON labels_count LENGTH "${json}" tests ${i} properties ${p} value)
      math(EXPR labels_last "${labels_count} - 1")
      foreach(l RANGE ${labels_last})
        string(JSON label GET "${json}" tests ${i} properties ${p} value ${l})
        list(APPEND labels ${label})
      endforeach()
    endif()
  endforeach()
  if("kernel" IN_LIST labels)
    math(EXPR kernel "${kernel} + 1")
  elseif(name IN_LIST skipped)
    math(EXPR unlabelled "${unlabelled} + 1")
    message(STATUS "skipped under user mode, but not labelled kernel: ${name}")
  else()
    continue()
  endif()
  math(EXPR found "${found} + 1")
  set(words "")
  string(JSON words_count LENGTH "${json}" tests ${i} command)
  math(EXPR words_last "${words_count} - 1")
  set(first 0)
  if(emulator_words GREATER 0)
    list(GET emulator 0 emulator_program)
    string(JSON word GET "${json}" tests ${i} command 0)
    if(word STREQUAL emulator_program)
      set(first ${emulator_words})
    endif()
  endif()
  foreach(w RANGE ${first} ${words_last})
    string(JSON word GET "${json}" tests ${i} command ${w})
    quoted(word "${word}")
    string(APPEND words " ${word}")
  endforeach()
  set(folder /)
  set(environment "")
  set(timeout 300)
  foreach(p RANGE ${properties_last})
    string(JSON property GET "${json}" tests ${i} properties ${p} name)
    if(property STREQUAL "WORKING_DIRECTORY")
      string(JSON folder GET "${json}" tests ${i} properties ${p} value)
    elseif(property STREQUAL "TIMEOUT")
      string(JSON timeout GET "${json}" tests ${i} properties ${p} value)
    elseif(property STREQUAL "ENVIRONMENT")
      string(JSON values_count LENGTH "${json}" tests ${i} properties ${p} value)
      math(EXPR values_last "${values_count} - 1")
      foreach(v RANGE ${values_last})
        string(JSON value GET "${json}" tests ${i} properties ${p} value ${v})
        quoted(value "${value}")
        string(APPEND environment " ${value}")
      endforeach()
    endif()
  endforeach()
  quoted(shown "${name}")
  quoted(folder "${folder}")
  string(APPEND script
         "log=/tmp/suite/${found}.log\n"
         "if (cd ${folder} && timeout ${timeout} env${environment}${words}) >$log 2>&1; then\n"
         "  if grep -q '^\\[  SKIPPED \\]' $log; then\n"
         "    echo \"suite: SKIPPED \"${shown}; skipped=$((skipped + 1)); sed 's/^/    /' $log\n"
         "  else echo \"suite: ok \"${shown}; passed=$((passed + 1)); fi\n"
         "else\n"
         "  echo \"suite: FAIL \"${shown}; failed=$((failed + 1)); tail -n 30 $log | sed 's/^/    /'\n"
         "fi\n")
endforeach()
list(LENGTH skipped wanted)
foreach(name ${skipped})
  if(NOT name IN_LIST names)
    message(FATAL_ERROR "${name}, skipped under user mode, is not known to ctest in ${CROSS}")
  endif()
endforeach()
string(APPEND script "echo \"suite: $passed passed, $failed failed, $skipped skipped\"\n")
file(WRITE ${OUT} "${script}")
list(JOIN skipped "\n" skipped_lines)
file(WRITE ${SKIPPED} "${skipped_lines}\n")
message(STATUS "${kernel} tests labelled kernel and ${unlabelled} others that user mode skipped "
               "(of ${wanted} it skipped), for the machine")
