# 64-bit Raspberry Pi OS (Pi 3, 4, 5, Zero 2 W). Needs g++-aarch64-linux-gnu, qemu-user and,
# after dpkg --add-architecture arm64, libgpiod-dev:arm64.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(ROBOT_CROSS_TRIPLET aarch64-linux-gnu)
set(ROBOT_CROSS_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
