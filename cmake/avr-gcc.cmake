# Toolchain of the controller's firmware: Debian's gcc-avr for a bare ATmega328P at 16 MHz.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR avr)
set(CMAKE_C_COMPILER avr-gcc)
set(CMAKE_CXX_COMPILER avr-g++)
set(CMAKE_OBJCOPY avr-objcopy CACHE FILEPATH "avr-objcopy")
set(CMAKE_SIZE avr-size CACHE FILEPATH "avr-size")
set(AVR_MCU atmega328p CACHE STRING "avr-gcc -mmcu")
set(CMAKE_CXX_FLAGS_INIT "-mmcu=${AVR_MCU} -DF_CPU=16000000UL")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-mmcu=${AVR_MCU}")
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)  # nothing built for the AVR can run here
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
