# Warnings as errors for the project's own code only. Sources of others that a build compiles
# (GoogleTest's, in a cross build) keep their own flags: a warning that a newer compiler finds in
# them, such as GCC 12's -Wrestrict in an optimised build, must not stop our build.
#
# Each target of this tree takes them with
#   target_link_libraries(NAME PRIVATE robot_warnings)
# robot_program, robot_unit_test and program_test do so for the targets they make. Code that
# another compiler builds through a custom command or a project of its own takes the same flags
# from ROBOT_WARNING_FLAGS.
set(ROBOT_WARNING_FLAGS -Wall -Wextra -Werror)
add_library(robot_warnings INTERFACE)
target_compile_options(robot_warnings INTERFACE ${ROBOT_WARNING_FLAGS})

# Once the whole tree has been read, a target compiled from this tree without robot_warnings fails
# the configuration, so that none is built without them unnoticed.
function(robot_check_warnings directory)
  get_property(targets DIRECTORY ${directory} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
      get_target_property(libraries ${target} LINK_LIBRARIES)
      if(NOT robot_warnings IN_LIST libraries)
        message(SEND_ERROR "${target} (in ${directory}) is built without the project's warnings: "
                           "target_link_libraries(${target} PRIVATE robot_warnings)")
      endif()
    endif()
  endforeach()
  get_property(subdirectories DIRECTORY ${directory} PROPERTY SUBDIRECTORIES)
  foreach(subdirectory ${subdirectories})
    cmake_path(IS_PREFIX PROJECT_SOURCE_DIR ${subdirectory} NORMALIZE ours)
    if(ours)
      robot_check_warnings(${subdirectory})
    endif()
  endforeach()
endfunction()
cmake_language(DEFER CALL robot_check_warnings ${PROJECT_SOURCE_DIR})
