#include "scan.hpp"

#include <atomic>
#include <cstdint>
#include <cstring>

#include "search.hpp"

namespace stamptag {

scan_result find_placeholder(file_handle file, unsigned char* buffer,
                             std::size_t chunk_size, std::size_t page_offset) {
  constexpr std::size_t CARRY = STAMP_FIELD_SIZE - 1;
  // The first READ_ALIGNMENT boundary that leaves room for the carry in
  // front of it; scan_buffer_size() leaves room behind it for the chunk.
  const std::uintptr_t room = reinterpret_cast<std::uintptr_t>(buffer + CARRY);
  const std::size_t pad = (READ_ALIGNMENT - room % READ_ALIGNMENT) % READ_ALIGNMENT;
  unsigned char* const reads = buffer + CARRY + pad + page_offset % READ_ALIGNMENT;
  // |base| is the file offset of reads[-kept]; the |kept| bytes there are
  // the previous chunk's tail, so a field across the boundary is seen whole.
  std::int64_t base = 0;
  std::size_t kept = 0;
  for (;;) {
    std::size_t got = 0;
    const read_status status = read_next(file, reads, chunk_size, &got);
    if (status == read_status::error) return {scan_status::read_error, 0};
    if (status == read_status::end) return {scan_status::not_found, 0};
    const unsigned char* const searched = reads - kept;
    const std::size_t filled = kept + got;
    const std::size_t hit = find_field(searched, filled);
    if (hit != NOT_FOUND)
      return {scan_status::found, base + static_cast<std::int64_t>(hit)};
    // The kept bytes were searched already and hold no whole field, so the
    // lowest match is still the first one reported.
    const std::size_t next_kept = filled < CARRY ? filled : CARRY;
    std::memmove(reads - next_kept, searched + filled - next_kept, next_kept);
    base += static_cast<std::int64_t>(filled - next_kept);
    kept = next_kept;
  }
}

namespace {

constexpr std::size_t CARRY = STAMP_FIELD_SIZE - 1;

// The read path from |start| on, its offsets counted from the file's start.
scan_result read_from(file_handle file, std::int64_t start, unsigned char* buffer,
                      std::size_t chunk_size) {
  if (!seek_to(file, start)) return {scan_status::read_error, 0};
  scan_result r = find_placeholder(file, buffer, chunk_size);
  if (r.status == scan_status::found) r.offset += start;
  return r;
}

// One window's search, run under guarded_read(): the seam (the previous
// window's last bytes and this one's first), then the window itself, and
// the tail to carry to the next. With a sample, the window's first
// |sample| bytes are searched alone first and their faults counted; where
// they show small pieces the rest is left, unsearched, for the reads.
struct window_search {
  const mapped_window* window;
  unsigned char seam[2 * CARRY];
  std::size_t carried;      // bytes of the previous window at seam[0]
  std::size_t seam_hit;     // in seam, or NOT_FOUND
  std::size_t window_hit;   // in the window, or NOT_FOUND
  std::size_t sample;       // 0: the whole window at once
  const fault_counter* counter;  // null: no faults counted
  std::int64_t faults_before;  // counted as the search began, under the guard
  std::int64_t sample_faults;  // the sample's; -1 where not counted
  std::int64_t rest_before;    // counted before the rest's search
  std::size_t searched;        // bytes of the window searched
};

// The next seam starts with the last CARRY bytes searched: those before
// |end| in the window, or, for a window shorter than that (a small read),
// the seam's own bytes, which hold the carried bytes and the whole window.
void carry_tail(window_search* job, const mapped_window& w, std::size_t end) {
  if (end >= CARRY) {
    std::memcpy(job->seam, w.data + end - CARRY, CARRY);
    job->carried = CARRY;
  } else {
    const std::size_t seen = job->carried + end;
    const std::size_t keep = seen < CARRY ? seen : CARRY;
    std::memmove(job->seam, job->seam + seen - keep, keep);
    job->carried = keep;
  }
}

void search_window(void* context) {
  auto* const job = static_cast<window_search*>(context);
  const mapped_window& w = *job->window;
  job->searched = w.size;
  // Counted here, once the guard is set (whose first use faults in a page
  // of its own, twice), so that the count is of the window's pages alone.
  if (job->counter != nullptr) job->faults_before = job->counter->count(job->counter->context);
  const std::size_t head = w.size < CARRY ? w.size : CARRY;
  std::memcpy(job->seam + job->carried, w.data, head);
  job->seam_hit = find_field(job->seam, job->carried + head);
  if (job->seam_hit != NOT_FOUND) return;
  std::size_t from = 0;
  if (job->sample >= CARRY && job->sample < w.size) {
    job->window_hit = find_field(w.data, job->sample);
    if (job->window_hit != NOT_FOUND) return;
    const std::int64_t counted = job->counter->count(job->counter->context);
    job->sample_faults = job->faults_before >= 0 && counted >= job->faults_before ? counted - job->faults_before : -1;
    if (job->sample_faults >= 0 && prefer_reads(job->sample_faults, job->sample)) {
      job->searched = job->sample;
      carry_tail(job, w, job->sample);
      return;
    }
    job->rest_before = job->counter->count(job->counter->context);
    // From the last CARRY bytes of the sample on: a field across its end.
    from = job->sample - CARRY;
  }
  const std::size_t hit = find_field(w.data + from, w.size - from);
  job->window_hit = hit == NOT_FOUND ? NOT_FOUND : from + hit;
  if (job->window_hit != NOT_FOUND) return;  // no next seam: and its bytes may be gone
  carry_tail(job, w, w.size);
}

}  // namespace

bool prefer_reads(std::int64_t faults, std::size_t bytes) {
  return faults > 1 && static_cast<std::uint64_t>(faults) * MAP_BYTES_PER_FAULT > bytes;
}

way_state first_way(bool shared) { return {scan_way::map, 0, FIRST_PROBE_WINDOWS, false, FIRST_PROBE_WINDOWS, shared}; }

way_state after_mapped_window(way_state state, std::int64_t faults, std::size_t bytes) {
  // One of two workers probes once at most, right after its first window.
  const std::uint32_t first = state.shared ? NO_PROBE_WINDOWS : state.first_probe_windows;
  if (faults < 0 || !prefer_reads(faults, bytes)) return {scan_way::map, 0, first, false, first, state.shared};
  // Small pieces again where a probe looked: look less often, so that a
  // file of them all costs little more than reading it.
  const std::uint32_t windows = !state.probe                                  ? state.first_probe_windows
                                : state.shared                                ? NO_PROBE_WINDOWS
                                : state.probe_windows == 0                    ? 1
                                : state.probe_windows >= MAX_PROBE_WINDOWS / 2 ? MAX_PROBE_WINDOWS
                                                                              : 2 * state.probe_windows;
  return {scan_way::read, 0, windows, false, first, state.shared};
}

way_state after_reads(way_state state, std::size_t bytes, std::size_t window_size) {
  const std::uint64_t read = state.read_since_probe + bytes;
  if (state.probe_windows != NO_PROBE_WINDOWS && read >= std::uint64_t{state.probe_windows} * window_size)
    return {scan_way::map, 0, state.probe_windows, true, state.first_probe_windows, state.shared};
  return {scan_way::read, read, state.probe_windows, false, state.first_probe_windows, state.shared};
}

way_state after_hole(way_state state) {
  if (state.way == scan_way::map) return state;
  return {scan_way::map, 0, state.probe_windows, true, state.first_probe_windows, state.shared};
}

namespace {

std::int64_t system_faults(void*) { return minor_faults(); }

}  // namespace

namespace {

// What every worker of one scan goes by.
struct scan_plan {
  file_handle file;
  std::int64_t size;
  std::int64_t page;
  std::size_t chunk_size;
  std::size_t window_size;
  map_advice advice;
  bool choose;  // the way chosen as the windows show, not forced
  std::size_t sample_size;  // what of each window is searched alone first; 0: none
  fault_counter counter;
};

// A worker's own: where its reads land, its window search, and its way
// through the file, which goes on from one of its blocks to the next.
struct scan_worker {
  unsigned char* reads;
  window_search job;
  way_state way;
  std::size_t touched;  // the bytes of |reads| written, from its start, before any read
};

// Writes each page of |reads| up to |want| bytes that was not written
// yet (|*touched| bytes are), so that the reads of each of two workers
// meet no page unfaulted. A page first touched by a read's copy faults
// inside the kernel, which takes the process's memory-map lock for it and
// so waits out the other worker's map or unmap of a window, which holds
// it for writing; a fault of the program's own takes the lock of the
// buffer's mapping alone (Linux 6.4 on). Measured on Linux 7.3, on a file
// in pieces of mixed sizes, the chosen way's scans averaged 1 to 11
// context switches with such reads, 0 to 2 without, where reads alone
// had 1. A lone worker has nothing to wait for, and its reads fault the
// pages as they go.
void touch_pages(unsigned char* reads, std::size_t want, std::int64_t page, std::size_t* touched) {
  if (want <= *touched) return;
  const auto step = static_cast<std::size_t>(page);
  for (std::size_t at = *touched; at < want; at += step) static_cast<volatile unsigned char*>(reads)[at] = 0;
  static_cast<volatile unsigned char*>(reads)[want - 1] = 0;
  *touched = want;
}

// How the scan of a block ended.
enum class block_end {
  none,        // no field wholly in it
  found,       // |at| is the lowest field's offset
  read_error,  // a read failed
  read_on,     // the rest of the file is to be read from |at| on, alone
};

struct block_outcome {
  block_end end;
  std::int64_t at;  // none: where the file's data goes on past a hole to the block's end, else 0
};

// No block has decided the answer yet.
constexpr std::uint32_t NO_BLOCK = UINT32_MAX;

// The scan of [start, end) of the file and, past its start, the CARRY
// bytes before it, so that a field across the boundary is seen; |end| is
// the file's size for its last block, which reads on at the end for what
// the file grew by. Gives up (none) once |decided| names a block before
// |block|, whose answer then stands.
block_outcome scan_block(const scan_plan& plan, scan_worker* worker, std::int64_t start, std::int64_t end,
                         std::uint32_t block, const std::atomic<std::uint32_t>* decided) {
  window_search& job = worker->job;
  way_state& way = worker->way;
  job.carried = 0;
  std::int64_t offset = start;
  if (start > 0) {
    std::size_t got = 0;
    if (!read_at(plan.file, start - static_cast<std::int64_t>(CARRY), job.seam, CARRY, &got))
      return {block_end::read_error, 0};
    // Cut short since its size was read: the rest as the read path meets it.
    if (got < CARRY) return {block_end::read_on, start - static_cast<std::int64_t>(CARRY)};
    job.carried = CARRY;
  }
  const std::int64_t page = plan.page;
  const std::int64_t window_size = static_cast<std::int64_t>(plan.window_size);
  // The data region the windows are in, where the system reports holes:
  // the scan skips a sparse file's holes, never reading them (on tmpfs a
  // read of a mapped hole would fill it). A hole is zeros and the field
  // holds none, so no field lies across one, and a skip carries nothing.
  // Asked once per data region, and not again where the system said it
  // reports no holes.
  std::int64_t data_end = 0;
  bool ask_holes = true;
  while (offset < end) {
    if (decided != nullptr && decided->load(std::memory_order_relaxed) < block) return {block_end::none, 0};
    if (ask_holes && offset >= data_end) {
      std::int64_t data = 0, hole = 0;
      ask_holes = next_data(plan.file, offset, &data, &hole);
      if (ask_holes) {
        if (data < 0 || data >= end) {  // holes to the block's end
          if (end < plan.size) return {block_end::none, data < 0 ? plan.size : data};
          offset = end;
          job.carried = 0;
          break;
        }
        const std::int64_t region = data - data % page;
        if (region > offset) {
          offset = region;
          job.carried = 0;
          if (plan.choose) way = after_hole(way);
        }
        data_end = hole;
      } else {
        data_end = plan.size;
      }
    }
    // A window ends where the block, the data region (rounded up to a
    // page) or the window size says.
    const std::int64_t region_end = data_end >= plan.size ? plan.size : data_end + (page - data_end % page) % page;
    const std::int64_t left = (region_end < end ? region_end : end) - offset;
    std::size_t length = left < window_size ? static_cast<std::size_t>(left) : plan.window_size;
    const std::int64_t seam_start = offset - static_cast<std::int64_t>(job.carried);
    // A probe waits for a window boundary, read up to it: where a window
    // starts elsewhere the kernel cannot map a 2 MiB folio whole, and the
    // probe would count large folios for small pieces.
    const std::int64_t to_boundary = window_size - offset % window_size;
    const bool align = plan.choose && way.way == scan_way::map && way.probe && to_boundary != window_size;
    // A stretch shorter than a window (a small data region between holes,
    // the file's last bytes) is read, as a file smaller than a window is:
    // its mapping costs more than the reads.
    const bool short_stretch = plan.choose && length < plan.window_size;
    if (way.way == scan_way::read || align || short_stretch) {
      // One chunk of the region read into the buffer, searched as a window.
      std::size_t n = length < plan.chunk_size ? length : plan.chunk_size;
      if (align && static_cast<std::int64_t>(n) > to_boundary) n = static_cast<std::size_t>(to_boundary);
      touch_pages(worker->reads, n, page, &worker->touched);
      std::size_t got = 0;
      if (!read_at(plan.file, offset, worker->reads, n, &got)) return {block_end::read_error, 0};
      // Cut short since its size was read: the rest as the read path meets it.
      if (got == 0) return {block_end::read_on, seam_start};
      const mapped_window chunk{worker->reads, got};
      job.window = &chunk;
      job.sample = 0;
      job.counter = nullptr;  // a read's faults are the buffer's, and tell nothing
      search_window(&job);
      length = got;
      if (plan.choose && !align && !short_stretch) way = after_reads(way, got, plan.window_size);
    } else {
      mapped_window window{};
      if (!map_window(plan.file, offset, length, plan.advice, &window)) return {block_end::read_on, seam_start};
      const std::size_t mapped = length;
      // The chosen path searches the window's first SAMPLE_SIZE bytes alone
      // first: where they show small pieces, the rest, which no search has
      // faulted in yet, is read instead, and entering a stretch of small
      // pieces (or a probe of one) costs a sample's mapping, not a window's.
      job.sample = mapped > plan.sample_size ? plan.sample_size : 0;
      job.counter = plan.choose ? &plan.counter : nullptr;
      job.faults_before = -1;
      job.sample_faults = -1;
      job.rest_before = -1;
      job.window = &window;
      const bool whole = guarded_read(window, search_window, &job);
      const bool left_to_reads =
          whole && job.searched < mapped && job.seam_hit == NOT_FOUND && job.window_hit == NOT_FOUND;
      const std::int64_t faults_after =
          plan.choose && whole && !left_to_reads ? plan.counter.count(plan.counter.context) : -1;
      unmap_window(window);
      // Cut short under the mapping: read from this window's seam on, as
      // the read path would have met the cut.
      if (!whole) return {block_end::read_on, seam_start};
      if (left_to_reads) {
        // The sample showed small pieces: the rest is read.
        way = after_mapped_window(way, job.sample_faults, job.searched);
        offset += static_cast<std::int64_t>(job.searched);
        continue;
      }
      // Each window tells how the page cache holds the stretch after it:
      // its faults, counted part by part.
      if (plan.choose) {
        // From the count before the first part, or before the rest.
        const std::int64_t from = job.rest_before >= 0 ? job.rest_before : job.faults_before;
        const std::int64_t earlier = job.rest_before >= 0 ? job.sample_faults : 0;
        const bool counted = from >= 0 && earlier >= 0 && faults_after >= from;
        way = after_mapped_window(way, counted ? earlier + (faults_after - from) : -1, mapped);
      }
    }
    if (job.seam_hit != NOT_FOUND) return {block_end::found, seam_start + static_cast<std::int64_t>(job.seam_hit)};
    if (job.window_hit != NOT_FOUND) return {block_end::found, offset + static_cast<std::int64_t>(job.window_hit)};
    offset += static_cast<std::int64_t>(length);
  }
  // The last block reads on for what the file grew by since its size was
  // read, if anything.
  if (end < plan.size) return {block_end::none, 0};
  return {block_end::read_on, offset - static_cast<std::int64_t>(job.carried)};
}

// The reads of |buffer| land on a READ_ALIGNMENT boundary, as in
// find_placeholder.
unsigned char* aligned_reads(unsigned char* buffer) {
  const std::uintptr_t room = reinterpret_cast<std::uintptr_t>(buffer);
  return buffer + (READ_ALIGNMENT - room % READ_ALIGNMENT) % READ_ALIGNMENT;
}

// The blocks two workers share out: each takes the next one not taken,
// until the blocks run out or a block before the next decided the answer.
struct block_race {
  const scan_plan* plan;
  const scan_helper* helper;
  std::int64_t block_size;
  std::uint32_t blocks;
  std::atomic<std::uint32_t> next;
  std::atomic<std::uint32_t> decided;  // the lowest block whose outcome is known; NO_BLOCK
};

struct race_worker {
  block_race* race;
  scan_worker* worker;
  unsigned index;  // 0: the caller's thread, 1: the helper
  std::uint32_t best_block;  // its lowest block with an outcome, or NO_BLOCK
  block_outcome best;
};

void run_blocks(void* context) {
  auto* const self = static_cast<race_worker*>(context);
  block_race& race = *self->race;
  const scan_helper& helper = *race.helper;
  if (helper.at_block != nullptr) helper.at_block(helper.context, self->index, -1, false);
  for (;;) {
    const std::uint32_t block = race.next.fetch_add(1, std::memory_order_relaxed);
    // Blocks are taken in order, so every block before one that decided
    // is taken already, and none after it is needed.
    if (block >= race.blocks || block > race.decided.load(std::memory_order_relaxed)) return;
    if (helper.at_block != nullptr) helper.at_block(helper.context, self->index, block, false);
    const std::int64_t start = static_cast<std::int64_t>(block) * race.block_size;
    const std::int64_t end = block + 1 == race.blocks ? race.plan->size : start + race.block_size;
    block_outcome outcome = scan_block(*race.plan, self->worker, start, end, block, &race.decided);
    const bool decisive = outcome.end != block_end::none;
    if (!decisive && outcome.at > end) {
      // Holes past the block's end: the blocks wholly in them hold no
      // field, and are not taken. The last block always is, for what the
      // file grew by.
      const std::int64_t data_block = outcome.at / race.block_size;
      const auto skip_to = static_cast<std::uint32_t>(data_block < race.blocks - 1 ? data_block : race.blocks - 1);
      std::uint32_t taken = race.next.load(std::memory_order_relaxed);
      while (taken < skip_to && !race.next.compare_exchange_weak(taken, skip_to, std::memory_order_relaxed)) {
      }
    }
    if (decisive) {
      // A helper's failed read is met again by the caller's reads, in its
      // own thread, so that the failure's cause is the caller's to tell.
      if (self->index != 0 && outcome.end == block_end::read_error)
        outcome = {block_end::read_on, start > 0 ? start - static_cast<std::int64_t>(CARRY) : 0};
      self->best_block = block;
      self->best = outcome;
      std::uint32_t lowest = race.decided.load(std::memory_order_relaxed);
      while (block < lowest && !race.decided.compare_exchange_weak(lowest, block, std::memory_order_relaxed)) {
      }
    }
    if (helper.at_block != nullptr) helper.at_block(helper.context, self->index, block, true);
    if (decisive) return;  // every block after this one is past the answer
  }
}

// Whether the helper takes part in the scan of |file|, of |size| bytes:
// where it spans HELPER_MIN_BLOCKS blocks, and holds as much data. A
// sparse file of little data is scanned faster alone (an 8 GiB file of
// 32 MiB: 2.0 ms a run, against 2.2 with the helper, which starts a
// thread, and wakes a core, for some twenty reads).
bool helper_takes_part(const scan_helper* helper, file_handle file, std::int64_t size, std::size_t window_size) {
  if (helper == nullptr || helper->buffer == nullptr || helper->block_size <= 0 ||
      helper->block_size % static_cast<std::int64_t>(window_size) != 0)
    return false;
  if (size / helper->block_size < HELPER_MIN_BLOCKS || size / helper->block_size >= NO_BLOCK) return false;
  const std::int64_t held = allocated_bytes(file);
  if (held >= 0 && held / helper->block_size < HELPER_MIN_BLOCKS) return false;
  return usable_cpus() >= 2;
}

}  // namespace

scan_result find_placeholder_mapped(file_handle file, unsigned char* buffer,
                                    std::size_t chunk_size, std::size_t window_size,
                                    map_advice advice, scan_path path, const fault_counter* faults,
                                    const scan_helper* helper) {
  const std::size_t granularity = map_granularity();
  std::int64_t size = 0;
  if (granularity == 0 || window_size == 0 || window_size % granularity != 0 ||
      !file_size(file, &size) || size < static_cast<std::int64_t>(window_size))
    return read_from(file, 0, buffer, chunk_size);
  const bool choose = path == scan_path::chosen;
  const scan_plan plan{file,
                       size,
                       static_cast<std::int64_t>(granularity),
                       chunk_size,
                       window_size,
                       advice,
                       choose,
                       // In whole pages.
                       choose ? SAMPLE_SIZE - SAMPLE_SIZE % granularity : 0,
                       faults != nullptr ? *faults : fault_counter{system_faults, nullptr}};
  // The search picks its code on its first call (a function-local
  // static, which faults in a page of its own and of the C++ runtime's
  // guard): picked here, before any sample's faults are counted, where
  // those three would make a worker's first 2 MiB folio look like small
  // pieces, and its first window be read.
  if (choose) (void)find_field_variant();
  const bool shared = helper_takes_part(helper, file, size, window_size);
  way_state start_way = first_way(shared);
  if (path == scan_path::read) start_way.way = scan_way::read;
  // A lone worker's pages count as written: no other worker maps beside it.
  scan_worker caller{aligned_reads(buffer), {}, start_way, shared ? 0 : chunk_size};
  block_outcome outcome{};
  if (!shared) {
    outcome = scan_block(plan, &caller, 0, size, 0, nullptr);
  } else {
    const char* const cause_before = failure_cause();
    const std::int64_t blocks = size / helper->block_size;  // the last one takes the rest
    scan_worker second{aligned_reads(helper->buffer), {}, start_way, 0};
    block_race race{&plan, helper, helper->block_size, static_cast<std::uint32_t>(blocks), {0}, {NO_BLOCK}};
    race_worker mine{&race, &caller, 0, NO_BLOCK, {}};
    race_worker theirs{&race, &second, 1, NO_BLOCK, {}};
    helper_thread thread{};
    const bool started = start_helper(run_blocks, &theirs, &thread);
    run_blocks(&mine);
    if (started) join_helper(thread);
    const race_worker& first = theirs.best_block < mine.best_block ? theirs : mine;
    // The last block always ends with an outcome, unless one before it
    // decided first.
    outcome = first.best_block != NO_BLOCK ? first.best : block_outcome{block_end::read_on, 0};
    // A failed read that did not decide the answer tells no cause.
    if (outcome.end != block_end::read_error) restore_failure_cause(cause_before);
  }
  switch (outcome.end) {
    case block_end::found:
      return {scan_status::found, outcome.at};
    case block_end::read_error:
      return {scan_status::read_error, 0};
    case block_end::read_on:
      return read_from(file, outcome.at, buffer, chunk_size);
    case block_end::none:
      break;
  }
  return {scan_status::not_found, 0};
}

}  // namespace stamptag
