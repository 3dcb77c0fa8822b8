# stamptag_stamp_target(<target>)
#
# Stamps <target>'s output after every link: a POST_BUILD step runs
# stamptag on $<TARGET_FILE:<target>> and fails the build unless the tool
# printed a "Patching" line and no "ERROR:" line. The tool is this
# package's own stamptag::stamptag, never one found on PATH; set the cache
# variable STAMPTAG_EXECUTABLE to run another (a host build of the tool when
# cross compiling, where the packaged one cannot run on the build machine).

include_guard(GLOBAL)

set(STAMPTAG_EXECUTABLE "" CACHE FILEPATH
    "stamptag to run on stamped targets; empty: the package's own")

function(stamptag_stamp_target target)
  if(NOT TARGET "${target}")
    message(FATAL_ERROR "stamptag_stamp_target: no target named ${target}")
  endif()
  if(STAMPTAG_EXECUTABLE)
    set(tool "${STAMPTAG_EXECUTABLE}")
  else()
    # As a generator expression this also makes the tool build first when
    # the package is a subproject, even one added EXCLUDE_FROM_ALL.
    set(tool "$<TARGET_FILE:stamptag::stamptag>")
  endif()
  add_custom_command(TARGET "${target}" POST_BUILD
    COMMAND "${CMAKE_COMMAND}"
            "-DSTAMPTAG_TOOL=${tool}"
            "-DSTAMPTAG_FILE=$<TARGET_FILE:${target}>"
            -P "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/StamptagRun.cmake"
    COMMENT "Stamping ${target}"
    VERBATIM)
endfunction()
