# Windows on x86-64 with Debian's MinGW-w64 (g++-mingw-w64-x86-64, the
# -posix thread variant that GoogleTest needs); the tests and the tool run
# under Debian's wine64, in a Wine prefix inside the build tree.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(STAMPTAG_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${STAMPTAG_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${STAMPTAG_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${STAMPTAG_TRIPLE}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${STAMPTAG_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# No MinGW DLLs beside the programs: libgcc, libstdc++ and winpthread are
# linked in.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# One prefix per build tree, made on first use; a project that builds
# another (a test's downstream project) passes its own STAMPTAG_WINEPREFIX.
set(STAMPTAG_WINEPREFIX "${CMAKE_BINARY_DIR}/wineprefix" CACHE PATH
    "Wine prefix the tests and the stamp step run in")
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run ${STAMPTAG_WINEPREFIX})
