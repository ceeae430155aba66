# 32-bit Raspberry Pi OS on ARMv7 (Pi 2, 3, 4). Needs g++-arm-linux-gnueabihf, qemu-user and,
# after dpkg --add-architecture armhf, libgpiod-dev:armhf. Debian's armhf compiler emits ARMv7
# code, which a Pi Zero or Pi 1 (ARMv6) cannot run.
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(ROBOT_CROSS_TRIPLET arm-linux-gnueabihf)
set(ROBOT_CROSS_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
