# The part every Linux cross toolchain file here shares: Debian's
# cross compilers (g++-<triple>), the target's libraries under
# /usr/<triple>, and qemu-user to run the target's programs. The including
# file sets CMAKE_SYSTEM_PROCESSOR, STAMPTAG_TRIPLE, STAMPTAG_QEMU and,
# if it needs them, STAMPTAG_QEMU_ARGS.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${STAMPTAG_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${STAMPTAG_TRIPLE}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${STAMPTAG_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR
    ${STAMPTAG_QEMU} -L /usr/${STAMPTAG_TRIPLE} ${STAMPTAG_QEMU_ARGS})
