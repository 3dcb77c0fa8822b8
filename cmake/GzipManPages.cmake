# CPack pre-build script: compresses the staged manual pages as Debian
# policy asks (gzip -9n: best compression, no name or time stamp inside).
file(GLOB_RECURSE pages "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*.[1-9]")
list(FILTER pages INCLUDE REGEX "/share/man/man[1-9]/[^/]+$")
foreach(page IN LISTS pages)
  execute_process(COMMAND gzip -9nf "${page}" RESULT_VARIABLE result)
  if(NOT result STREQUAL "0")
    message(FATAL_ERROR "gzip ${page} failed: ${result}")
  endif()
endforeach()
