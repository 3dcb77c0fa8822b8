# Runs stamptag on one file for stamptag_stamp_target and turns its
# messages into a build result: the tool itself always exits 0.
#   cmake -DSTAMPTAG_TOOL=... [-DSTAMPTAG_EMULATOR=...] -DSTAMPTAG_FILE=... -P StamptagRun.cmake

if(NOT DEFINED STAMPTAG_TOOL OR NOT DEFINED STAMPTAG_FILE)
  message(FATAL_ERROR "StamptagRun.cmake needs STAMPTAG_TOOL and STAMPTAG_FILE")
endif()

# The tool prints UTF-8 (file names), and ends its lines in CR LF where
# standard output is in text mode (Windows); both read the same here.
execute_process(
  COMMAND ${STAMPTAG_EMULATOR} "${STAMPTAG_TOOL}" "${STAMPTAG_FILE}"
  OUTPUT_VARIABLE out
  ERROR_VARIABLE err
  RESULT_VARIABLE result
  ENCODING UTF-8)
string(REPLACE "\r\n" "\n" out "${out}")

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
