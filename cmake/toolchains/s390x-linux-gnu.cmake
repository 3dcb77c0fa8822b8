# Linux on IBM Z (s390x, big-endian), with Debian's g++-s390x-linux-gnu; the
# tests and the tool run under qemu-user.
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(STAMPTAG_TRIPLE s390x-linux-gnu)
set(STAMPTAG_QEMU qemu-s390x)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
