# Linux on ARM64, with Debian's g++-aarch64-linux-gnu; the tests and the
# tool run under qemu-user.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(STAMPTAG_TRIPLE aarch64-linux-gnu)
set(STAMPTAG_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
