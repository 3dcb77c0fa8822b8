#!/usr/bin/env bash
# Fails, naming them, when the Windows program EXE imports a DLL that is
# not the system's own: a MinGW runtime DLL (libstdc++, libgcc, libssp,
# winpthread) that nothing would put beside it.
# usage: system_dlls_only.sh EXE
set -Eeuo pipefail
# A step that fails under set -e says which, and how.
trap 's=$?; echo "FAIL: ${BASH_SOURCE[0]##*/}:$LINENO: $BASH_COMMAND (status $s)"' ERR
dlls=$(objdump -p "$1" | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z' | sort | tr '\n' ' ')
for dll in $dlls; do
  case $dll in
    kernel32.dll | msvcrt.dll | shell32.dll | user32.dll | advapi32.dll | api-ms-win-*) ;;
    *) echo "FAIL: $1 needs $dll (all: $dlls)"; exit 1 ;;
  esac
done
echo "$dlls"
