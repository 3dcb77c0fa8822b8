# Linux on 32-bit ARMv7, hard float (armhf), with Debian's
# g++-arm-linux-gnueabihf; the tests and the tool run under qemu-user.
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(STAMPTAG_TRIPLE arm-linux-gnueabihf)
set(STAMPTAG_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
