// The scan stamptag replaced, kept as the benchmark's baseline: one seek
// and one 28-byte read per window, stepping to the last 'C','O' pair inside
// the window (position 0 aside) or 28 bytes on. It only reports what it
// finds and never writes, so it can be timed on any file.
#include <cstdio>
#include <cstring>

namespace {

constexpr int FIELD = 28;
constexpr char PLACEHOLDER[] = "COMPILED ON MM/DD/YY - HH:MM";

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::printf("usage: window_scan FILE\n");
    return 2;
  }
  std::FILE* f = std::fopen(argv[1], "rb");
  if (f == nullptr) {
    std::printf("cannot open %s\n", argv[1]);
    return 1;
  }
  long offset = 0;
  char record[FIELD];
  for (;;) {
    std::memset(record, 0, sizeof record);
    if (std::fseek(f, offset, SEEK_SET) != 0) break;
    const std::size_t got = std::fread(record, 1, FIELD, f);
    if (std::memcmp(record, PLACEHOLDER, FIELD) == 0 && got == FIELD) {
      std::printf("found at %lx\n", offset);
      std::fclose(f);
      return 0;
    }
    long step = FIELD;
    for (int p = 1; p <= FIELD - 2; ++p)
      if (record[p] == 'C' && record[p + 1] == 'O') step = p;
    offset += step;
    if (got < static_cast<std::size_t>(FIELD)) break;
  }
  std::printf("not found\n");
  std::fclose(f);
  return 0;
}
