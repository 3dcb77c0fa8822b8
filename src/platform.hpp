// The operating-system services the tool needs, behind one interface:
// platform_posix.cpp and platform_win32.cpp implement it, and the build
// picks one. Everything above it (the scan, the carry between chunks, the
// messages, the order of the driver's steps) is the same on every system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <time.h>  // timespec, which MinGW's <ctime> lacks
#if defined(_WIN32)
#include <string>
#endif

namespace stamptag {

// An open file: a POSIX descriptor or a Win32 HANDLE, held as an integer.
struct file_handle {
  std::intptr_t value;
};

// Run before anything else: makes the process safe to print from and to
// open files in (see each implementation). False when it cannot, and the
// run must then end at once, silently.
bool start_up();

// The command-line arguments as UTF-8 strings, argv-style, with their
// count in |*argc|. |argv| as given on POSIX; on Windows read from the wide
// command line, so that any name the user can type arrives intact. Lives
// until the process ends.
char** utf8_arguments(int* argc, char** argv);

// Opens |name| (UTF-8) for reading and writing, without creating or
// truncating it and without denying other processes anything, and only if
// it is a regular disk file: the name's type is looked at first, so a
// directory, device or pipe is never opened for writing (nor blocked on),
// and the file opened must be the one looked at. Waits, a bounded while,
// for another run that holds the file's size (try_hold_file_size) to let go.
// False when it cannot be opened so.
bool open_for_update(const char* name, file_handle* out);

// Opens |name| (UTF-8) as open_for_update does, for the scan alone:
// read-only, once the system has said that it could be opened for writing
// (POSIX: faccessat), so that a run that writes nothing never opens the
// file for writing (an overlay would copy it up, watchers would see it);
// reopen_for_update() then opens it for writing. On Windows, which has no
// such copies, for reading and writing at once.
bool open_for_scan(const char* name, file_handle* out);

enum class reopen_status {
  reopened,     // |*file| is now open for writing; the lock went with the old
  unchanged,    // it was open for writing already (Windows): lock kept
  would_split,  // an open for writing would part the file from its other
                // names (an overlay's copy-up): not opened
  replaced,     // |name| now names another file than the one scanned
  failed,       // the open failed
};

// Opens the file scanned through |*file| (from open_for_scan) for
// writing, by |name|, and checks that it is the same file; on reopened,
// closes the old one and puts the new one in |*file|.
reopen_status reopen_for_update(const char* name, file_handle* file);

enum class read_status { data, end, error };

// Reads at most |size| bytes (size > 0) from the current position into
// |buffer| and sets |*got|: data when *got > 0, end at the end of the
// file, error on a failure other than an interrupt.
read_status read_next(file_handle file, unsigned char* buffer, std::size_t size,
                      std::size_t* got);

// Reads up to |size| bytes at |offset| into |buffer|, continuing short
// reads, and sets |*got|; fewer than |size| only at the end of the file.
// False on a failed read.
bool read_at(file_handle file, std::int64_t offset, unsigned char* buffer, std::size_t size,
             std::size_t* got);

// A read-only view of part of a file, from map_window().
struct mapped_window {
  const unsigned char* data;
  std::size_t size;
};

// What window offsets must be multiples of (the page size on POSIX, from
// sysconf); 0 where the scan does not map files (Windows).
std::size_t map_granularity();

// How a window's pages are to be brought in: on first touch (none),
// with read-ahead advice (MADV_SEQUENTIAL), or all at once before the
// search (MADV_POPULATE_READ, or MAP_POPULATE at the mapping). Advice
// only: a system without it maps the window all the same.
enum class map_advice { none, sequential, populate_read, map_populate };

// Maps [offset, offset + size) of |file| read-only, |offset| a multiple of
// map_granularity(). False when the system refuses (a file system without
// mmap, say): the caller reads instead.
bool map_window(file_handle file, std::int64_t offset, std::size_t size, map_advice advice,
                mapped_window* out);

void unmap_window(const mapped_window& window);

// Runs |work|(|context|), which reads |window|'s bytes and nothing else
// that could fault, and returns true; false when a read of the window
// faulted (SIGBUS: the file was cut short under the mapping), and |work|
// was abandoned at that read. A fault anywhere else keeps its default
// action. |work| must be pure: it is jumped out of.
bool guarded_read(const mapped_window& window, void (*work)(void*), void* context);

// Moves the file's position to |offset|; false on failure.
bool seek_to(file_handle file, std::int64_t offset);

// The file's current size in bytes; false when it cannot be read.
bool file_size(file_handle file, std::int64_t* size);

// The bytes the file system holds of the file (st_blocks: data, not
// holes, delayed allocations included; on a compressing file system its
// compressed size), or -1 where it does not say.
std::int64_t allocated_bytes(file_handle file);

// Drops what the system caches of |size| bytes at |offset| of |file| where
// that cache can be stale: on FUSE, whose page cache does not see a
// process that writes the file system's backing file directly. The next
// read then asks the file system. Nothing elsewhere.
void read_past_cache(file_handle file, std::int64_t offset, std::size_t size);

// Where the system reports a sparse file's holes (SEEK_DATA, SEEK_HOLE):
// sets |*data| to the first offset at or after |from| that holds data
// (-1 when none does: a hole to the end) and |*hole| to where that data
// ends, and returns true. False where holes are not reported: the caller
// then takes every byte for data. Holes read as zeros. Moves the file's
// position.
bool next_data(file_handle file, std::int64_t from, std::int64_t* data, std::int64_t* hole);

// The minor page faults the calling thread has taken so far (getrusage),
// or -1 where the system does not count them.
std::int64_t minor_faults();

// A thread started beside the caller's by start_helper(), and its work;
// the caller keeps it until join_helper().
struct helper_thread {
  std::uintptr_t value;
  void (*work)(void*);
  void* context;
};

// Starts |work|(|context|) on a thread of its own, with every signal
// blocked that a fault does not raise, so that the caller's thread alone
// takes the others (an interrupt, a lost lease) while the helper runs.
// False where the thread could not start, and on systems where the scan
// runs alone (Windows, where it maps nothing): the caller then does the
// work itself. Allocates nothing, here or in the thread, which would
// otherwise set up a malloc arena of its own (0.3 ms and 128 MiB of
// address space here).
bool start_helper(void (*work)(void*), void* context, helper_thread* out);

// Waits for a helper's work to end.
void join_helper(helper_thread helper);

// The CPUs this process may run on (its affinity mask), 1 where the
// system does not say.
unsigned usable_cpus();

// Writes |size| bytes at |offset|, continuing short writes; false when
// the bytes could not all be written. |*written| is how many were.
bool write_at(file_handle file, std::int64_t offset, const unsigned char* data,
              std::size_t size, std::size_t* written);

enum class lock_status { locked, busy, unsupported };

// Tries once, without waiting, to keep other processes from cutting |file|
// short (or opening it) until release_file_size(), so that a size checked
// in between still holds when the file is written: a truncate() meanwhile
// waits. Where the system has it (a Linux write lease, for which the
// process ignores SIGIO): locked; busy while another process has the file
// open (a truncate() under way among them); unsupported where it cannot
// be had at all, and the caller goes on without it.
lock_status try_hold_file_size(file_handle file);

// True while what try_hold_file_size() began still holds, also while another
// process waits for it to be let go. A process stopped (SIGSTOP, a
// debugger) longer than the kernel lets a lease holder keep another
// waiting loses the lease, and the file may have changed since.
bool still_holding_file_size(file_handle file);

// Holds back the signals that end a run from the keyboard or a build
// system (SIGINT, SIGTERM, SIGHUP, SIGQUIT) until release_interrupts(), so
// that the writes in between (the field, then what its container derives
// from it) are never cut apart: a signal that came meanwhile takes effect
// once they are done. Nothing to hold on Windows.
void hold_interrupts();
void release_interrupts();

// Ends what try_hold_file_size() began; the waiting processes go on.
void release_file_size(file_handle file);

// What a write to a file would take from it besides its bytes, and what
// this run can put back. The kernel clears setuid and setgid when a
// process without the privilege to keep them writes the file, and removes
// security.capability on any write at all (also root's).
struct kept_metadata {
  std::uint32_t mode;               // the permission bits to set again; 0: none
  std::size_t capability_size;      // security.capability's value to set again; 0: none
  unsigned char capability[64];     // the value (24 bytes in version 3)
  ::timespec times[2];              // access and modification times before the run
};

enum class keep_status {
  keepable,           // nothing is lost, or |*out| says what to put back
  mode_lost,          // setuid or setgid would be cleared, and this process
                      // could not set it again (not the owner; setgid with
                      // an owner outside the file's group)
  capabilities_lost,  // security.capability would be removed, and this
                      // process may not set it again (no CAP_SETFCAP)
  ima_signed,         // security.ima holds a signature over the file
  ima_digest,         // security.ima holds the file's digest, which the new
                      // bytes would no longer match
  error,              // the file's status or attributes could not be read
};

// Looks, before any write, at what a write would take from |file|; fills
// |*out| with what must be set again after it.
keep_status metadata_to_keep(file_handle file, kept_metadata* out);

// Sets |file|'s permission bits to |mode| (from metadata_to_keep) again and
// checks that they took. False when they did not.
bool restore_mode(file_handle file, std::uint32_t mode);

// Sets security.capability to the value |kept| holds again and reads it
// back. False when it did not take.
bool restore_capabilities(file_handle file, const kept_metadata& kept);

// Sets the file's access and modification times back to |kept|'s, for a
// run whose writes changed no byte: a build that goes by times must not
// take the unstamped file for new. False when they could not be set.
bool restore_times(file_handle file, const kept_metadata& kept);

// Puts what was written to |file| on stable storage, so that a success
// reported after it holds after a crash or a write-back error: the flush a
// file system does at a close (FUSE's, NFS's) first, on a duplicate of the
// descriptor, then fdatasync (FlushFileBuffers on Windows). With
// |metadata| the inode's attributes too (fsync), after a mode or xattr put
// back. False when the system reports that the bytes may not be there.
bool sync_file(file_handle file, bool metadata);

// True when |name| still names the open |file|: the same file, not another
// one renamed over the name (a relink) since it was opened.
bool names_file(const char* name, file_handle file);

// Tries once, without waiting, to take the tool's advisory lock on |file|:
// one that other runs of the tool see and that no reader or writer of the
// file's bytes is ever stopped by. busy when another holds it; unsupported
// when the file system keeps no such locks. Closing the file lets it go.
lock_status try_lock_file(file_handle file);

// Sleeps for about |ms| milliseconds.
void pause_ms(unsigned ms);

// Closes the file; false when the close reports an error (a deferred
// write that failed, say).
bool close_file(file_handle file);

// The system's words for the first failure of an open, read, write, sync or
// close that the calling thread met since it started ("Permission denied",
// "No space left on device"; a scan's helper thread keeps its own), or
// nullptr when none failed. The tool's own lines stay as they are; this is
// what tells a user why.
const char* failure_cause();

// Puts back what failure_cause() returned before work whose failures were
// not needed: a read in a stretch of the file past the answer, say.
void restore_failure_cause(const char* cause);

// The value of the environment variable |name| as UTF-8, or nullptr when
// it is unset. Valid until the next call.
const char* environment_value(const char* name);

// What loading the local time zone found.
enum class zone_status {
  loaded,      // the zone TZ or /etc/localtime names, or UTC as TZ="" asks
  utc_default, // TZ unset and no /etc/localtime: UTC, as the C library has it
  unloadable,  // a zone was named, and cannot be read: the C library would
               // use UTC without a word
};

// Loads the local time zone now, before the target is opened, so that no
// descriptor the run holds keeps the C library from reading the zone file;
// |*named| is what named the zone (TZ's value, or /etc/localtime). On
// Windows the C runtime reads TZ itself: always loaded.
zone_status load_time_zone(const char** named);

// The clock in local time, following TZ (on Windows, a TZ the C runtime
// can read; any other leaves the system's zone); false when it cannot be
// read or converted. Every second is a time, 1969-12-31 23:59:59 UTC
// ((time_t)-1) among them: a failed read is told apart by the call's own
// status.
bool local_now(std::tm* out);

#if defined(_WIN32)
// The form of the absolute name |full| that opens past MAX_PATH: \\?\ or
// \\?\UNC\ in front, when it is that long and not in that form already.
std::wstring extended_length_path(const std::wstring& full);
#endif

}  // namespace stamptag
