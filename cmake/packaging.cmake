# Install rules and the Debian package. The robot build of each program goes to bin/ under its
# plain name, with the simulated controller; the simulated builds of the programs, which robotsim
# runs and nothing else can, go beside it into libexec/robot/.
include(GNUInstallDirs)
set(ROBOT_INSTALL_SIM_DIR ${CMAKE_INSTALL_LIBEXECDIR}/robot)

# The program folders are added by the top CMakeLists.txt in any order, some perhaps not yet:
# the rules are made once all of it has been read, for the targets that exist by then.
function(robot_install_rules)
  foreach(program benchcheck autocourse buttondrive)
    if(TARGET ${program}_robot)
      install(TARGETS ${program}_robot RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
      install(TARGETS ${program}_sim RUNTIME DESTINATION ${ROBOT_INSTALL_SIM_DIR})
    endif()
  endforeach()
  if(TARGET robotsim)
    install(TARGETS robotsim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endfunction()
cmake_language(DEFER CALL robot_install_rules)

# The controller's firmware as it is flashed from the Pi (docs/firmware.md), where it is built.
set(ROBOT_INSTALL_FIRMWARE_DIR ${CMAKE_INSTALL_DATADIR}/robot)
if(ROBOT_FIRMWARE_HEX)
  install(FILES ${ROBOT_FIRMWARE_HEX} DESTINATION ${ROBOT_INSTALL_FIRMWARE_DIR})
endif()

# The notes in the tree's own layout, so that README's links hold in the doc folder too.
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)

# Debian's name for the target's architecture; a cross build must not take the host's.
set(robot_deb_arch_of_aarch64-linux-gnu arm64)
set(robot_deb_arch_of_arm-linux-gnueabihf armhf)
set(robot_deb_arch_of_x86_64-linux-gnu amd64)
set(robot_deb_arch ${robot_deb_arch_of_${CMAKE_LIBRARY_ARCHITECTURE}})
if(robot_deb_arch)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${robot_deb_arch})
elseif(CMAKE_CROSSCOMPILING)
  message(WARNING "No Debian architecture known for ${CMAKE_LIBRARY_ARCHITECTURE}; "
                  "set CPACK_DEBIAN_PACKAGE_ARCHITECTURE.")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME robot)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Line-drawing robot: bench test, course program, push-button drive, simulated controller")
set(CPACK_PACKAGE_CONTACT "Line-drawing robot maintainers <robot@localhost>")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
# Built with GCC 12 on glibc 2.36 (Debian 12, Raspberry Pi OS bookworm); the GPIO layer needs
# libgpiod's 1.x runtime, which Debian packages as libgpiod2; robotsim's page is served by
# cpp-httplib's library.
set(robot_deb_depends "libc6 (>= 2.36)" "libstdc++6 (>= 12)" "libgcc-s1 (>= 3.0)"
                      "libcpp-httplib0.11 (>= 0.11.4)")
if(NOT ROBOT_USE_WIRINGPI)
  list(APPEND robot_deb_depends "libgpiod2 (>= 1.6)")
endif()
list(JOIN robot_deb_depends ", " CPACK_DEBIAN_PACKAGE_DEPENDS)
if(robot_deb_arch STREQUAL armhf)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/deb-armhf/preinst)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
endif()
include(CPack)
