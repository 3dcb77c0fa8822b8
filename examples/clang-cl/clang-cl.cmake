# MSVC's ABI from Linux: clang-cl and lld-link (LLVM 19), against Wine's
# MSVC-compatible headers and import libraries (Debian's libwine-dev) in
# place of a Windows SDK. Packages are looked for in the target's root
# only, as cross toolchain files commonly ask.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(CMAKE_C_COMPILER clang-cl-19)
set(CMAKE_CXX_COMPILER clang-cl-19)
set(CMAKE_C_COMPILER_TARGET x86_64-pc-windows-msvc)
set(CMAKE_CXX_COMPILER_TARGET x86_64-pc-windows-msvc)
set(CMAKE_LINKER lld-link-19)
set(CMAKE_AR llvm-lib-19)
set(CMAKE_RC_COMPILER llvm-rc-19)
set(CMAKE_MT llvm-mt-19)
set(WINE_INCLUDE /usr/include/wine/wine)
set(WINE_LIB /usr/lib/x86_64-linux-gnu/wine/x86_64-windows)
# No MSVC runtime here: Wine's UCRT import library brings mainCRTStartup;
# no default libraries, and no security cookie (that lives in MSVC's).
set(flags "-imsvc ${WINE_INCLUDE}/msvcrt -imsvc ${WINE_INCLUDE}/windows /GS- /Zl")
set(CMAKE_C_FLAGS_INIT "${flags}")
set(CMAKE_CXX_FLAGS_INIT "${flags}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "/nodefaultlib /entry:mainCRTStartup /manifest:no")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "/nodefaultlib /noentry /manifest:no")
set(CMAKE_C_STANDARD_LIBRARIES "${WINE_LIB}/libucrtbase.a ${WINE_LIB}/libkernel32.a" CACHE STRING "")
set(CMAKE_CXX_STANDARD_LIBRARIES "${WINE_LIB}/libucrtbase.a ${WINE_LIB}/libkernel32.a" CACHE STRING "")
set(CMAKE_FIND_ROOT_PATH ${WINE_INCLUDE} ${WINE_LIB})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
