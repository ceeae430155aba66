# The controller's firmware, built for the AVR beside the host build when avr-g++ is found:
# target `firmware` gives firmware/firmware.elf and .hex in the build folder and prints its size.
# The cross builds for the Pi make it too: their .deb carries the .hex, to be flashed from the Pi.
#
# Sets ROBOT_FIRMWARE_ELF and ROBOT_FIRMWARE_HEX (empty when not built), ROBOT_FIRMWARE_PROBE_ELF
# (the measuring build), ROBOT_FIRMWARE_STALL_ELF (the build whose main loop stalls once) and
# ROBOT_FIRMWARE_TARGET for the tests, the benchmark and the package.
set(ROBOT_FIRMWARE_ELF "")
set(ROBOT_FIRMWARE_HEX "")
set(ROBOT_FIRMWARE_PROBE_ELF "")
set(ROBOT_FIRMWARE_STALL_ELF "")
set(ROBOT_FIRMWARE_TARGET "")
find_program(ROBOT_AVR_GXX avr-g++)
find_program(ROBOT_AVR_OBJCOPY avr-objcopy)
if(NOT ROBOT_AVR_GXX OR NOT ROBOT_AVR_OBJCOPY)
  message(STATUS "firmware: no avr-g++ or avr-objcopy (Debian: gcc-avr avr-libc binutils-avr), not built")
  return()
endif()

include(ExternalProject)
set(firmware_dir ${CMAKE_BINARY_DIR}/firmware)
# The host's compiler flags (sanitizers among them) stay out: the AVR build has its own.
ExternalProject_Add(firmware
  SOURCE_DIR ${PROJECT_SOURCE_DIR}/firmware/avr
  BINARY_DIR ${firmware_dir}
  CMAKE_ARGS --toolchain ${PROJECT_SOURCE_DIR}/cmake/avr-gcc.cmake -DCMAKE_BUILD_TYPE=MinSizeRel
  CMAKE_GENERATOR ${CMAKE_GENERATOR}
  BUILD_ALWAYS ON
  BUILD_BYPRODUCTS ${firmware_dir}/firmware.elf ${firmware_dir}/firmware.hex
                   ${firmware_dir}/firmware_probe.elf ${firmware_dir}/firmware_stall.elf
  INSTALL_COMMAND ""
  USES_TERMINAL_BUILD ON)
set(ROBOT_FIRMWARE_ELF ${firmware_dir}/firmware.elf)
set(ROBOT_FIRMWARE_PROBE_ELF ${firmware_dir}/firmware_probe.elf)
set(ROBOT_FIRMWARE_STALL_ELF ${firmware_dir}/firmware_stall.elf)
set(ROBOT_FIRMWARE_HEX ${firmware_dir}/firmware.hex)
set(ROBOT_FIRMWARE_TARGET firmware)
