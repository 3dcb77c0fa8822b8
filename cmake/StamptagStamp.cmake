# stamptag_stamp_target(<target>)
#
# Stamps <target>'s output after every link: a POST_BUILD step runs
# stamptag on $<TARGET_FILE:<target>> and fails the build, removing the
# output, unless the tool exited with status 0 and printed exactly a
# stamp's Scanning and Patching lines (StamptagRun.cmake). <target> may be
# an ALIAS; a second call for the same target adds nothing. <target> is an
# executable, SHARED or MODULE library: a STATIC, OBJECT or INTERFACE
# library is refused when configuring, as its field is stamped in the
# programs that link it.
#
# The tool, in this order: the cache variable STAMPTAG_EXECUTABLE when set
# (a host build of the tool, say); else this package's own
# stamptag::stamptag, never one found on PATH. In a cross build that tool
# is built for the target, so it runs through CMAKE_CROSSCOMPILING_EMULATOR
# (an installed package whose tool runs on the build machine as it is runs
# directly); without an emulator, configuring fails and names
# STAMPTAG_EXECUTABLE. Call it in the directory that creates the target:
# CMake attaches POST_BUILD steps only there.

include_guard(GLOBAL)

set(STAMPTAG_EXECUTABLE "" CACHE FILEPATH
    "stamptag to run on stamped targets; empty: the package's own")

# True when stamptag::stamptag is an installed tool that runs on this
# machine as it is: a cross build may find the build machine's own
# install. A tool built in this build is the target's.
function(_stamptag_tool_runs_here)
  get_property(known GLOBAL PROPERTY _STAMPTAG_TOOL_RUNS_HERE SET)
  if(NOT known)
    set(runs OFF)
    get_target_property(imported stamptag::stamptag IMPORTED)
    if(imported)
      get_target_property(location stamptag::stamptag LOCATION)
      execute_process(COMMAND "${location}" OUTPUT_VARIABLE out ERROR_QUIET
                      RESULT_VARIABLE result TIMEOUT 10)
      if(result STREQUAL "0" AND out MATCHES "^USAGE: STAMPTAG")
        set(runs ON)
      endif()
    endif()
    set_property(GLOBAL PROPERTY _STAMPTAG_TOOL_RUNS_HERE ${runs})
  endif()
  get_property(runs GLOBAL PROPERTY _STAMPTAG_TOOL_RUNS_HERE)
  set(_stamptag_runs_here ${runs} PARENT_SCOPE)
endfunction()

function(stamptag_stamp_target target)
  if(NOT TARGET "${target}")
    message(FATAL_ERROR "stamptag_stamp_target: no target named ${target}")
  endif()
  # POST_BUILD steps attach to the real target, not to an ALIAS.
  get_target_property(aliased "${target}" ALIASED_TARGET)
  if(aliased)
    set(target "${aliased}")
  endif()
  # Only a target the linker makes a file of its own for holds the field
  # where the step can stamp it. A static, object or interface library's
  # field ends up in the programs that link it, and stamped here the step
  # would fail the build of the library, after the fact.
  get_target_property(type "${target}" TYPE)
  if(NOT type MATCHES "^(EXECUTABLE|SHARED_LIBRARY|MODULE_LIBRARY)$")
    message(FATAL_ERROR "stamptag_stamp_target: ${target} is a ${type}, which is not linked into a file of "
                        "its own: stamp the executable, SHARED or MODULE library that links it")
  endif()
  get_target_property(already "${target}" STAMPTAG_STAMPED)
  if(already)
    return()
  endif()
  set_target_properties("${target}" PROPERTIES STAMPTAG_STAMPED ON)

  set(emulator "")
  if(STAMPTAG_EXECUTABLE)
    set(tool "${STAMPTAG_EXECUTABLE}")
  else()
    # As a generator expression this also makes the tool build first when
    # the package is a subproject, even one added EXCLUDE_FROM_ALL.
    set(tool "$<TARGET_FILE:stamptag::stamptag>")
    set(_stamptag_runs_here OFF)
    if(CMAKE_CROSSCOMPILING)
      _stamptag_tool_runs_here()
    endif()
    if(CMAKE_CROSSCOMPILING AND NOT _stamptag_runs_here)
      if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
        # Short enough that CMake shows it on one line.
        message(FATAL_ERROR "cross build without an emulator: set STAMPTAG_EXECUTABLE")
      endif()
      # One argument through the build tool; StamptagRun.cmake splits it.
      string(REPLACE ";" "$<SEMICOLON>" emulator "${CMAKE_CROSSCOMPILING_EMULATOR}")
    endif()
  endif()
  # The file's name in a file of its own, per configuration: a -D value
  # loses trailing spaces and CRs, and with them the name of the file to
  # stamp (or to remove when the stamp fails).
  string(MAKE_C_IDENTIFIER "${target}" name_stem)
  set(name_file "${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/stamptag/${name_stem}-$<CONFIG>.name")
  file(GENERATE OUTPUT "${name_file}" CONTENT "$<TARGET_FILE:${target}>")
  add_custom_command(TARGET "${target}" POST_BUILD
    COMMAND "${CMAKE_COMMAND}"
            "-DSTAMPTAG_TOOL=${tool}"
            "-DSTAMPTAG_EMULATOR=${emulator}"
            "-DSTAMPTAG_FILE_NAMED_IN=${name_file}"
            -P "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/StamptagRun.cmake"
    COMMENT "Stamping ${target}"
    VERBATIM)
endfunction()
