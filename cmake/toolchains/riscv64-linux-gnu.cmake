# Linux on RISC-V 64, with Debian's g++-riscv64-linux-gnu; the tests and the
# tool run under qemu-user.
set(CMAKE_SYSTEM_PROCESSOR riscv64)
set(STAMPTAG_TRIPLE riscv64-linux-gnu)
set(STAMPTAG_QEMU qemu-riscv64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
