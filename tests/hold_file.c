/* hold_file file NAME | pipe NAME: holds NAME as a running program holds
 * its own image (open, sharing reading only), or serves the named pipe
 * \\.\pipe\NAME; prints "held" once it does, and lets go when its
 * standard input closes. The Windows end-to-end tests run it beside the
 * tool. */
#include <stdio.h>
#include <string.h>
#include <windows.h>

int main(int argc, char **argv) {
  HANDLE h;
  char buf[256];
  if (argc != 3) return 2;
  if (strcmp(argv[1], "pipe") == 0) {
    snprintf(buf, sizeof buf, "\\\\.\\pipe\\%s", argv[2]);
    h = CreateNamedPipeA(buf, PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 4, 4096, 4096, 0, NULL);
  } else {
    h = CreateFileA(argv[2], GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
  }
  if (h == INVALID_HANDLE_VALUE) return 1;
  printf("held\n");
  fflush(stdout);
  while (fgets(buf, sizeof buf, stdin) != NULL) {
  }
  CloseHandle(h);
  return 0;
}
