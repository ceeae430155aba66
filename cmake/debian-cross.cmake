# Shared part of the toolchain files: Debian's cross compiler for ROBOT_CROSS_TRIPLET, the
# target's libraries from Debian multiarch (dpkg --add-architecture), and qemu-user to run the
# target's programs on this machine, so that ctest runs the whole suite under emulation.
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${ROBOT_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${ROBOT_CROSS_TRIPLET}-g++)

# qemu by its full path, so that a test can put the emulator in front of a program and exec it.
find_program(ROBOT_CROSS_QEMU_PATH ${ROBOT_CROSS_QEMU} NO_CMAKE_FIND_ROOT_PATH REQUIRED)
# It finds the target's dynamic loader under the cross compiler's own folder. The C library must
# come from there too: the loader would otherwise take the multiarch libc6:<arch> that libgpiod
# pulls in, a different build of glibc, and threads hang in pthread_create with that mix.
set(CMAKE_CROSSCOMPILING_EMULATOR ${ROBOT_CROSS_QEMU_PATH} -L /usr/${ROBOT_CROSS_TRIPLET}
                                  -E LD_LIBRARY_PATH=/usr/${ROBOT_CROSS_TRIPLET}/lib)

# Only the target's pkg-config files: a host library must never be linked by mistake.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${ROBOT_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# Headers and libraries of the target come from /usr/{include,lib}/<triplet> (multiarch) and from
# the cross compiler's folder; programs such as pkg-config and qemu are the host's.
set(CMAKE_FIND_ROOT_PATH /usr/${ROBOT_CROSS_TRIPLET})
set(CMAKE_LIBRARY_ARCHITECTURE ${ROBOT_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
