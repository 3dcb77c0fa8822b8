# Linux on 32-bit x86 (i386), with Debian's g++-i686-linux-gnu; the tests
# and the tool run under qemu-user.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(STAMPTAG_TRIPLE i686-linux-gnu)
set(STAMPTAG_QEMU qemu-i386)
# The host's libc6-i386 puts /lib32 in ld.so.cache, and the loader would
# load that libc.so.6, another glibc build, with which every fork() of
# the target spins forever: the target's own libraries come first.
set(STAMPTAG_QEMU_ARGS -E LD_LIBRARY_PATH=/usr/${STAMPTAG_TRIPLE}/lib)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
