# Shared part of the toolchain files: Debian's cross compiler for ROBOT_CROSS_TRIPLET, the
# target's libraries from Debian multiarch (dpkg --add-architecture), and qemu-user to run the
# target's programs on this machine, so that ctest runs the whole suite under emulation.
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${ROBOT_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${ROBOT_CROSS_TRIPLET}-g++)

# qemu finds the target's dynamic loader and C library under the cross compiler's own folder.
set(CMAKE_CROSSCOMPILING_EMULATOR ${ROBOT_CROSS_QEMU} -L /usr/${ROBOT_CROSS_TRIPLET})

# Only the target's pkg-config files: a host library must never be linked by mistake.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${ROBOT_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# Headers and libraries of the target come from /usr/{include,lib}/<triplet> (multiarch) and from
# the cross compiler's folder; programs such as pkg-config and qemu are the host's.
set(CMAKE_FIND_ROOT_PATH /usr/${ROBOT_CROSS_TRIPLET})
set(CMAKE_LIBRARY_ARCHITECTURE ${ROBOT_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
