// The scan of a file for the placeholder: through mapped windows where the
// system maps files, else by sequential reads of large chunks; each window
// or chunk is searched whole, with the tail of the one before carried over
// so that a field across a boundary is seen.
#pragma once

#include <cstddef>
#include <cstdint>

#include "field.hpp"
#include "platform.hpp"

namespace stamptag {

enum class scan_status { found, not_found, read_error };

struct scan_result {
  scan_status status;
  std::int64_t offset;  // the field's offset from the file's start; found only
};

// Bytes per read of the file scan: large enough that the read calls cost
// little, small enough that the chunk is still in L2 when it is searched
// (README's Performance section has the figures for 64 to 256 KiB).
inline constexpr std::size_t DEFAULT_CHUNK_SIZE = 256 * 1024;

// Every read of the scan lands on a multiple of this in memory. The
// kernel copies page-cache pages to a destination a few bytes past a page
// boundary several times slower than to an aligned one (4K aliasing), so
// where the reads land is chosen here, not left to the linker.
inline constexpr std::size_t READ_ALIGNMENT = 4096;

// Scratch space find_placeholder needs for chunks of |chunk_size| bytes,
// wherever the buffer itself lies: the carried tail of the previous chunk,
// room to align the reads (and to offset them, for the benchmarks), and
// the chunk.
constexpr std::size_t scan_buffer_size(std::size_t chunk_size) {
  return (STAMP_FIELD_SIZE - 1) + 2 * READ_ALIGNMENT + chunk_size;
}

// Reads |file| sequentially from its current position (the file's start
// for a freshly opened file) in reads of at most |chunk_size| bytes into
// |buffer|, which holds scan_buffer_size(chunk_size) bytes, and reports the
// lowest offset at which the file holds PLACEHOLDER_TEXT. Stops at the
// first match, the end of the file, or a read that fails (read_error).
// Each read lands |page_offset| (below READ_ALIGNMENT; 0 but for
// measurements) bytes past a READ_ALIGNMENT boundary, with the carried
// tail just in front of it. Allocates nothing.
scan_result find_placeholder(file_handle file, unsigned char* buffer,
                             std::size_t chunk_size, std::size_t page_offset = 0);

// Bytes per mapped window (README's Performance section has the figures
// for 4 to 16 MiB). A multiple of 2 MiB, so that the kernel can map large
// page-cache folios whole; smaller files are read, which measured as fast.
inline constexpr std::size_t DEFAULT_WINDOW_SIZE = 4 * 1024 * 1024;

// How the scan's windows are brought in (measured as for the size).
inline constexpr map_advice DEFAULT_MAP_ADVICE = map_advice::none;

// The ways the mapped scan below can take through a file.
enum class scan_path {
  chosen,  // map or read each stretch, as the windows mapped so far showed
  mapped,  // map every window
  read,    // read every data region into the buffer
};

// The bytes a mapped stretch must show for each minor fault it took,
// more than one fault apart, or the stretch after it is read. Measured
// here over whole files of one kind: 2 MiB folios (2 faults a 4 MiB
// window, each mapping a folio whole) are searched in 0.82 of the time of
// reading them; 1 MiB folios (4 faults) as fast either way; 4 KiB pages
// or 64 KiB folios (64 faults, the kernel's 64 KiB fault-around) in 1.5
// to 1.8 (docs/performance.md has the figures). 1 MiB folios are read:
// among small pieces, mapping them gains nothing and changes the way
// more often, and reads that follow a mapped window ran slower than the
// same reads alone (on files of pieces of many sizes, the chosen way
// came 0.5 to 1% nearer to reading's time).
inline constexpr std::size_t MAP_BYTES_PER_FAULT = 2 * 1024 * 1024;

// How the chosen path takes the next stretch of a file.
enum class scan_way { map, read };

// Windows' worth of reads before the first probe: FIRST_PROBE_WINDOWS
// (below), for a scan alone and for the first of each of two workers;
// NO_PROBE_WINDOWS, no probe at all, for each of two workers after its
// first mapped window.
inline constexpr std::uint32_t FIRST_PROBE_WINDOWS = 0;

// What the chosen path goes by: the next stretch's way; while reading, the
// bytes read since it last mapped a window, and how many windows' worth
// it reads before it maps one again to look (a probe); whether the next
// mapped window is such a probe; the windows' worth of reads it starts
// from after mapping; and whether it is one of two workers.
struct way_state {
  scan_way way;
  std::uint64_t read_since_probe;
  std::uint32_t probe_windows;
  bool probe;
  std::uint32_t first_probe_windows = FIRST_PROBE_WINDOWS;
  bool shared = false;
};

// Windows' worth of reads after a mapped window showed small pieces, before
// the next probe, in a scan alone: none (FIRST_PROBE_WINDOWS: one chunk's
// read, then a probe); after each probe that shows small pieces again
// one, then twice as many, up to MAX_PROBE_WINDOWS. A probe at once keeps
// a lone window of small pieces among large folios from sending any
// stretch after it to reads; on a file of 4 KiB pages all through the
// probes cost under 1% of the scan (docs/performance.md has the figures).
inline constexpr std::uint32_t MAX_PROBE_WINDOWS = 64;

// For each of two workers (scan_helper): reads that never end in a
// probe. A worker probes once at most: at once, where its first window
// shows small pieces (a program's head that the linker wrote in small
// pieces, a stub before an archive); after that, and after any stretch
// of large folios, small pieces are read to the end of its blocks. Two
// workers that start together read at twice one's rate, and mapping
// gains them little: 4 to 8% on files of 2 MiB folios all through (as
// processes, 1 GiB in 0.0198 s mapped, 0.0206 read), and nothing on
// stretches of them among small pieces, where a mapped window of large
// folios took 258 to 281 us against 243 to 272 for reading as much, and
// a probe of small pieces 59 to 78 us against 15 for one read (its
// unmapping interrupts the other worker's core to flush its TLB). On
// files of pieces of many sizes the chosen way came to 1.009 and 1.018
// of reading's time in one process, against 1.030 and 1.032 with probes
// after 16, 32 and 64 windows' worth (as processes 1.022 against 1.021
// and 1.031, which those runs do not tell apart); on a program whose
// linker wrote its head in small pieces, 1.001 of mapping's time,
// against 0.991.
inline constexpr std::uint32_t NO_PROBE_WINDOWS = UINT32_MAX;

// What the chosen path searches of each mapped window first, alone, and
// counts the faults of: where it shows small pieces (4 faults in 256 KiB
// of 4 KiB pages or 64 KiB folios, from the kernel's 64 KiB fault-around,
// against one for a 2 MiB folio mapped whole), the rest of the window is
// read, as mapping such pieces costs 1.5 to 1.8 times reading them;
// entering a stretch of small pieces, or a probe of one, then costs a
// sample's mapping, not a window's.
inline constexpr std::size_t SAMPLE_SIZE = 256 * 1024;

// The state at a file's start: its first window is mapped, and measured;
// |shared| for each of two workers.
way_state first_way(bool shared = false);

// The way after a mapped window of |bytes| that took |faults| minor page
// faults (negative where they could not be counted, which keeps mapping):
// reads where it showed a page cache in small pieces (prefer_reads), else
// mapping.
way_state after_mapped_window(way_state state, std::int64_t faults, std::size_t bytes);

// The way after |bytes| more were read, in a scan of |window_size| windows:
// a probe once the reads since the last mapped window reach the state's
// windows' worth.
way_state after_reads(way_state state, std::size_t bytes, std::size_t window_size);

// The way after the scan skipped a hole: while reading, the next data
// region, which another writer may have left otherwise, starts with a
// probe.
way_state after_hole(way_state state);

// Counts the process's minor page faults for the chosen path: minor_faults()
// where |count| is null, else |count|(|context|) (tests and the fuzz
// target give counts of their own).
struct fault_counter {
  std::int64_t (*count)(void* context);
  void* context;
};

// Bytes of a file that each of the scan's two workers (the caller's thread
// and a helper) takes at a time: the next block that neither has taken.
// A multiple of the window size, so that windows still start on 2 MiB
// boundaries. The two end within one block's scan of each other; 16 MiB
// is four windows, and was not tuned against other sizes.
inline constexpr std::int64_t DEFAULT_BLOCK_SIZE = 16 * 1024 * 1024;

// Blocks a file must span for the helper to take part: with fewer, a
// block's lone last stretch is a large share of the scan, and so is the
// thread's start (a thread started and joined in 15 to 50 us here). Not
// tuned against other counts.
inline constexpr std::int64_t HELPER_MIN_BLOCKS = 4;

// A second worker for find_placeholder_mapped: a thread that scans blocks
// of the file beside the caller's, each on the way its own windows show,
// while the CPU has a second core to run it. Two workers search a file in
// little more than half the time, mapped or read: one thread's reads are
// the kernel's copy and then the search, one after the other.
struct scan_helper {
  unsigned char* buffer;    // its reads' own, of scan_buffer_size(chunk_size) bytes
  std::int64_t block_size;  // DEFAULT_BLOCK_SIZE but for tests
  // Called by each worker (0: the caller's thread, 1: the helper) just
  // before it scans block |block| (from block * block_size on), and again
  // (|done|) once the block's outcome is known to the other worker; with
  // block -1 before it takes its first block. Null: nothing. Tests hold a
  // worker at these moments.
  void (*at_block)(void* context, unsigned worker, std::int64_t block, bool done);
  void* context;
};

// The same answer as find_placeholder from the file's start, found through
// read-only windows of |window_size| bytes (a multiple of
// map_granularity()), each mapped, searched and unmapped in turn; the 27
// bytes across each boundary are searched too, so the lowest offset is
// still the one reported. Reads with find_placeholder (|buffer| and
// |chunk_size| as there) what cannot be mapped: a file smaller than one
// window, a system or file system that refuses the mapping, and whatever
// follows a window that the file was cut short under (the fault is caught,
// and the reads take over from that window's start, so a shrunk file
// gives what reading it would), and what the file grew by meanwhile.
// Allocates nothing.
//
// How each stretch is brought in is chosen as the scan goes (|path|
// chosen), from the faults of the windows it maps (after_mapped_window and
// the functions beside it): mapping pays where the page cache holds the
// file in large folios, a few faults per window; where it holds it in
// small pieces (a file that cp, install or tar wrote), each 4 KiB page
// costs a fault's share and reading into |buffer| is faster. A file whose
// page cache is mixed (files joined, a stub with an archive appended, a
// file partly evicted) changes way where its pieces do. Either way only the
// data regions of a sparse file are visited. |path| mapped or read forces
// one way for the whole file, for tests and measurements. |faults| counts
// the faults (null: minor_faults(), each thread its own), and is called
// from the helper's thread too.
//
// With |helper|, on a file of HELPER_MIN_BLOCKS blocks or more, the caller
// and the helper scan its blocks, each block from the CARRY bytes before
// it, and the answer is the lowest block's: its field, its failed read, or
// the reads that take over from a cut (after both are done, by the caller
// alone). A worker takes no block past one that has given its answer, and
// leaves the one it is in.
scan_result find_placeholder_mapped(file_handle file, unsigned char* buffer,
                                    std::size_t chunk_size,
                                    std::size_t window_size = DEFAULT_WINDOW_SIZE,
                                    map_advice advice = DEFAULT_MAP_ADVICE,
                                    scan_path path = scan_path::chosen,
                                    const fault_counter* faults = nullptr,
                                    const scan_helper* helper = nullptr);

// Whether a mapped window of |bytes| that took |faults| minor page faults
// shows a page cache in pieces smaller than 2 MiB folios, where reading
// is as fast or faster: more than one fault, and fewer than
// MAP_BYTES_PER_FAULT bytes for each.
bool prefer_reads(std::int64_t faults, std::size_t bytes);

}  // namespace stamptag
