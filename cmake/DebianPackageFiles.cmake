# CPack pre-build script for the Debian package: does to the staged files
# what Debian's own tools (dh_installman, dh_installchangelogs, dh_strip)
# would. Manual pages and the changelog are compressed with gzip -9n (best
# compression, no name or time stamp inside); the compiler's .comment
# section, which only names the compiler, is removed from the tool.
file(GLOB_RECURSE pages "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
list(FILTER pages INCLUDE REGEX "/share/man/man[1-9]/[^/]+\\.[1-9]$|/share/doc/[^/]+/changelog$")
foreach(page IN LISTS pages)
  execute_process(COMMAND gzip -9nf "${page}" RESULT_VARIABLE result)
  if(NOT result STREQUAL "0")
    message(FATAL_ERROR "gzip ${page} failed: ${result}")
  endif()
endforeach()

file(GLOB_RECURSE tools "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/bin/*")
foreach(tool IN LISTS tools)
  execute_process(COMMAND "${CPACK_STAMPTAG_OBJCOPY}" --remove-section=.comment "${tool}"
                  RESULT_VARIABLE result)
  if(NOT result STREQUAL "0")
    message(FATAL_ERROR "objcopy ${tool} failed: ${result}")
  endif()
endforeach()
