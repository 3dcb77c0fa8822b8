# Runs stamptag on one file for stamptag_stamp_target and turns its
# messages into a build result: the tool itself always exits 0.
#   cmake -DSTAMPTAG_TOOL=... -DSTAMPTAG_FILE=... -P StamptagRun.cmake

if(NOT DEFINED STAMPTAG_TOOL OR NOT DEFINED STAMPTAG_FILE)
  message(FATAL_ERROR "StamptagRun.cmake needs STAMPTAG_TOOL and STAMPTAG_FILE")
endif()

execute_process(
  COMMAND "${STAMPTAG_TOOL}" "${STAMPTAG_FILE}"
  OUTPUT_VARIABLE out
  ERROR_VARIABLE err
  RESULT_VARIABLE result)

string(STRIP "${out}" shown)
if(NOT shown STREQUAL "")
  message("${shown}")
endif()
if(NOT err STREQUAL "")
  message("${err}")
endif()

if(NOT result STREQUAL "0")
  message(FATAL_ERROR "stamptag: could not run ${STAMPTAG_TOOL}: ${result}")
endif()
if(out MATCHES "(^|\n)ERROR:" OR NOT out MATCHES "(^|\n)Patching ")
  message(FATAL_ERROR "stamptag: ${STAMPTAG_FILE} was not stamped")
endif()
