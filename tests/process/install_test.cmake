# The tree as `cmake --install` and the .deb put it on a machine: the robot programs and robotsim
# in BIN, the simulated programs that robotsim runs in SIM, the notes in DOC, the firmware's
# image as built (FIRMWARE_HEX, where the firmware is built) in FIRMWARE_DIR; and robotsim as
# installed runs a program as installed.
#
#   cmake -DBUILD_DIR=... -DPREFIX=... -DBIN=... -DSIM=... -DDOC=... [-DFIRMWARE_HEX=...
#         -DFIRMWARE_DIR=...] -P install_test.cmake
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
                OUTPUT_QUIET RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "cmake --install ${BUILD_DIR} failed")
endif()

set(expected ${BIN}/robotsim)
foreach(program benchcheck autocourse buttondrive)
  list(APPEND expected ${BIN}/${program} ${SIM}/${program})
endforeach()
foreach(note README.md LICENSE docs/wiring.md docs/controller.md docs/firmware.md
             docs/robotsim.md docs/robotsim-view.png docs/field.md docs/testing.md
             docs/building.md docs/architecture.md)
  list(APPEND expected ${DOC}/${note})
endforeach()
foreach(file ${expected})
  if(NOT EXISTS ${PREFIX}/${file})
    message(SEND_ERROR "not installed: ${file}")
  endif()
endforeach()

# The image a user flashes from the Pi is the one this tree built, byte for byte.
if(FIRMWARE_HEX)
  set(installed_hex ${PREFIX}/${FIRMWARE_DIR}/firmware.hex)
  if(NOT EXISTS ${installed_hex})
    message(SEND_ERROR "not installed: ${FIRMWARE_DIR}/firmware.hex")
  else()
    file(SHA256 ${installed_hex} installed_sum)
    file(SHA256 ${FIRMWARE_HEX} built_sum)
    if(NOT installed_sum STREQUAL built_sum)
      message(SEND_ERROR "${FIRMWARE_DIR}/firmware.hex is not ${FIRMWARE_HEX}")
    endif()
  endif()
endif()

# At the end of its input benchcheck ends at its menu, with status 0. Under emulation both
# programs run through the emulator (ROBOT_TEST_EMULATOR).
separate_arguments(emulator UNIX_COMMAND "$ENV{ROBOT_TEST_EMULATOR}")
execute_process(
  COMMAND ${emulator} ${PREFIX}/${BIN}/robotsim --svg ${PREFIX}/run.svg -- ${emulator}
          ${PREFIX}/${SIM}/benchcheck
  INPUT_FILE /dev/null OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status TIMEOUT 60)
if(NOT status EQUAL 0 OR NOT out MATCHES "走行テスト\\(正方形\\):1")
  message(SEND_ERROR "the installed robotsim did not run the installed benchcheck: status "
                     "${status}\n${out}${err}")
endif()
