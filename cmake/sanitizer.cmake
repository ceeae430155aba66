# ROBOT_SANITIZER: every host target of the tree compiled and linked under one sanitizer. The
# firmware's own build (avr-gcc) is a project apart and never takes these flags.
if(ROBOT_SANITIZER STREQUAL "address")
  set(robot_sanitizer_flags -fsanitize=address,undefined -fno-sanitize-recover=all)
elseif(ROBOT_SANITIZER STREQUAL "thread")
  set(robot_sanitizer_flags -fsanitize=thread)
elseif(NOT ROBOT_SANITIZER STREQUAL "none")
  message(FATAL_ERROR "ROBOT_SANITIZER: none, address or thread, not ${ROBOT_SANITIZER}")
endif()
if(robot_sanitizer_flags)
  add_compile_options(${robot_sanitizer_flags} -fno-omit-frame-pointer)
  add_link_options(${robot_sanitizer_flags})
endif()
