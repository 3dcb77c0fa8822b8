/* Preloaded into the tool by make bench, for the stamp without its sync:
 * fsync and fdatasync return at once, having done nothing, so that the
 * same binary is timed with and without the cost of putting the stamp on
 * the disk. Never used outside the benchmark. */
int fsync(int fd) {
  (void)fd;
  return 0;
}

int fdatasync(int fd) {
  (void)fd;
  return 0;
}
