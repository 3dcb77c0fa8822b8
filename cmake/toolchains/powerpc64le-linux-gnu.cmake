# Linux on POWER, little-endian (ppc64el), with Debian's
# g++-powerpc64le-linux-gnu; the tests and the tool run under qemu-user.
set(CMAKE_SYSTEM_PROCESSOR ppc64le)
set(STAMPTAG_TRIPLE powerpc64le-linux-gnu)
set(STAMPTAG_QEMU qemu-ppc64le)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
