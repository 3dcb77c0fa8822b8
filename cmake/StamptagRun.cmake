# Runs stamptag on one file for stamptag_stamp_target and turns its
# messages into a build result: the tool itself always exits 0.
#   cmake -DSTAMPTAG_TOOL=... [-DSTAMPTAG_EMULATOR=...] -DSTAMPTAG_FILE=... -P StamptagRun.cmake
#   (or -DSTAMPTAG_FILE_NAMED_IN=FILE, FILE holding the name)
# The step passes only when the tool exited normally with status 0,
# printed exactly a stamp's two lines for STAMPTAG_FILE, and the file then
# holds a stamp at that offset and has the size it had. Otherwise it
# removes STAMPTAG_FILE, as make's .DELETE_ON_ERROR would, so that no
# generator (Ninja keeps a failed POST_BUILD step's output) and no install
# takes the unstamped file for done.
cmake_policy(VERSION 3.16)

# STAMPTAG_FILE_NAMED_IN: a file that holds the name, byte for byte. CMake
# drops trailing spaces and CRs from a -D value (and file(READ) drops CRs
# as text), so that a name such as "app\r" would arrive as "app", another
# file, which a failed stamp would then remove; read as hex, the name
# arrives whole.
if(DEFINED STAMPTAG_FILE_NAMED_IN)
  file(READ "${STAMPTAG_FILE_NAMED_IN}" name_hex HEX)
  set(STAMPTAG_FILE "")
  string(LENGTH "${name_hex}" name_hex_length)
  set(at 0)
  while(at LESS name_hex_length)
    string(SUBSTRING "${name_hex}" ${at} 2 byte)
    math(EXPR code "0x${byte}")
    string(ASCII ${code} char)
    string(APPEND STAMPTAG_FILE "${char}")
    math(EXPR at "${at} + 2")
  endwhile()
endif()
if(NOT DEFINED STAMPTAG_TOOL OR NOT DEFINED STAMPTAG_FILE OR STAMPTAG_FILE STREQUAL "")
  message(FATAL_ERROR "StamptagRun.cmake needs STAMPTAG_TOOL and STAMPTAG_FILE (or STAMPTAG_FILE_NAMED_IN)")
endif()

function(_stamptag_fail why)
  file(REMOVE "${STAMPTAG_FILE}")
  message(FATAL_ERROR "stamptag: ${why}")
endfunction()

if(EXISTS "${STAMPTAG_FILE}" AND NOT IS_DIRECTORY "${STAMPTAG_FILE}")
  file(SIZE "${STAMPTAG_FILE}" size_before)
else()
  set(size_before "")
endif()
# The tool prints UTF-8 (file names), and ends its lines in CR LF where
# standard output is in text mode (Windows).
execute_process(
  COMMAND ${STAMPTAG_EMULATOR} "${STAMPTAG_TOOL}" "${STAMPTAG_FILE}"
  OUTPUT_VARIABLE out
  ERROR_VARIABLE err
  RESULT_VARIABLE result
  ENCODING UTF-8)
# execute_process() reads CR LF as LF, in the lines of a Windows tool and
# in a POSIX name that holds CR LF alike: the name is compared so too.
string(REPLACE "\r\n" "\n" out "${out}")
string(REPLACE "\r\n" "\n" name "${STAMPTAG_FILE}")

string(STRIP "${out}" shown)
if(NOT shown STREQUAL "")
  message("${shown}")
endif()
if(NOT err STREQUAL "")
  message("${err}")
endif()

if(NOT result STREQUAL "0")
  _stamptag_fail("${STAMPTAG_TOOL} did not exit with status 0: ${result}")
endif()
# Compared as text, not as a pattern: a name may hold anything, newlines
# and the tool's own words among them.
set(head "Scanning ${name}...\nPatching ${name} at offset ")
string(LENGTH "${head}" head_length)
string(LENGTH "${out}" out_length)
set(stamped OFF)
if(out_length GREATER head_length)
  string(SUBSTRING "${out}" 0 ${head_length} got_head)
  string(SUBSTRING "${out}" ${head_length} -1 rest)
  if(got_head STREQUAL head AND rest MATCHES "^([0-9a-f]+)\n$")
    set(stamped ON)
    set(offset_hex "${CMAKE_MATCH_1}")
  endif()
endif()
if(NOT stamped)
  _stamptag_fail("${STAMPTAG_FILE} was not stamped")
endif()
# The transcript alone may come from a tool that wrote nothing, or from a
# file system that put the bytes elsewhere: read the field back.
file(SIZE "${STAMPTAG_FILE}" size_after)
if(NOT size_after STREQUAL size_before)
  _stamptag_fail("${STAMPTAG_FILE} changed size during the stamp: ${size_after} bytes, not ${size_before}")
endif()
math(EXPR offset "0x${offset_hex}")
# As hex: file(READ) as text is no way to read bytes. "COMPILED ON ", then
# MM/DD/YY - HH:MM in digits.
file(READ "${STAMPTAG_FILE}" field OFFSET ${offset} LIMIT 28 HEX)
set(digit "3[0-9]")
if(NOT field MATCHES "^434f4d50494c4544204f4e20${digit}${digit}2f${digit}${digit}2f${digit}${digit}202d20${digit}${digit}3a${digit}${digit}$")
  _stamptag_fail("${STAMPTAG_FILE} holds no stamp at offset ${offset_hex}")
endif()
