// Win32 implementation of platform.hpp (MinGW-w64). All of the tool's
// Windows code is here.
#include "platform.hpp"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace stamptag {

namespace {

HANDLE handle_of(file_handle file) { return reinterpret_cast<HANDLE>(file.value); }

// UTF-8 to UTF-16; false for bytes that are not UTF-8.
bool widen(const char* utf8, std::wstring* out) {
  out->clear();
  if (*utf8 == '\0') return true;
  const int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, nullptr, 0);
  if (n <= 0) return false;
  out->resize(static_cast<std::size_t>(n));
  if (::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, out->data(), n) != n) return false;
  out->pop_back();  // the terminator
  return true;
}

std::string narrow(const wchar_t* wide) {
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::string();
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, out.data(), n, nullptr, nullptr);
  out.pop_back();
  return out;
}

// The first failure's cause, kept for failure_cause(): later ones (an
// undo's writes after a failed write) are consequences of it.
std::string first_cause;

void note_last_error() {
  const DWORD error = ::GetLastError();
  if (!first_cause.empty()) return;
  wchar_t* text = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  if (n > 0 && text != nullptr) {
    first_cause = narrow(text);
    // The system's text ends in a full stop and CR LF.
    while (!first_cause.empty() && (first_cause.back() == '\n' || first_cause.back() == '\r' ||
                                    first_cause.back() == '.'))
      first_cause.pop_back();
  }
  if (text != nullptr) ::LocalFree(text);
  if (first_cause.empty()) first_cause = "Windows error " + std::to_string(error);
}

}  // namespace

std::wstring extended_length_path(const std::wstring& full) {
  if (full.size() < MAX_PATH || full.rfind(L"\\\\?\\", 0) == 0) return full;
  if (full.rfind(L"\\\\.\\", 0) == 0) return full;  // a device namespace name
  if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

bool start_up() {
  // Text mode, so that each message ends in CR LF as on any Windows
  // command line. A broken pipe is a failed write here, never a signal.
  (void)::_setmode(::_fileno(stdout), _O_TEXT);
  return true;
}

char** utf8_arguments(int* argc, char** argv) {
  // The narrow argv holds the ANSI code page's rendering of each argument,
  // which loses every character outside it: read the wide command line.
  int count = 0;
  wchar_t** const wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) return argv;
  static std::vector<std::string> strings;
  static std::vector<char*> pointers;
  for (int i = 0; i < count; ++i) strings.push_back(narrow(wide[i]));
  ::LocalFree(wide);
  for (std::string& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  *argc = count;
  return pointers.data();
}

namespace {

// |name| (UTF-8) in the form that opens it. A name whose full form reaches
// MAX_PATH opens only in the \\?\ form, which the system takes as it
// stands, so it is made from the full name. Shorter names open as given
// (NUL and CON keep their meaning). False for a name that is not UTF-8.
bool name_to_open(const char* name, std::wstring* wide) {
  if (!widen(name, wide) || wide->empty()) return false;
  const DWORD n = ::GetFullPathNameW(wide->c_str(), 0, nullptr, nullptr);
  if (n >= MAX_PATH) {
    std::wstring full(n, L'\0');
    const DWORD got = ::GetFullPathNameW(wide->c_str(), n, full.data(), nullptr);
    if (got == 0 || got >= n) return false;
    full.resize(got);
    *wide = extended_length_path(full);
  }
  return true;
}

}  // namespace

bool open_for_update(const char* name, file_handle* out) {
  std::wstring wide;
  if (!name_to_open(name, &wide)) return false;
  // Shares everything, as POSIX would; OPEN_EXISTING neither creates nor
  // truncates. Without FILE_FLAG_BACKUP_SEMANTICS a directory does not open.
  const HANDLE h = ::CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN,
                                 nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    note_last_error();
    return false;
  }
  // Only disk files: NUL, CON, COM1 and pipes are refused before any read,
  // so CON never waits for the keyboard.
  BY_HANDLE_FILE_INFORMATION info;
  if (::GetFileType(h) != FILE_TYPE_DISK || !::GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    if (first_cause.empty()) first_cause = "Not a disk file";
    ::CloseHandle(h);
    return false;
  }
  out->value = reinterpret_cast<std::intptr_t>(h);
  return true;
}

bool open_for_scan(const char* name, file_handle* out) { return open_for_update(name, out); }

reopen_status reopen_for_update(const char*, file_handle*) { return reopen_status::unchanged; }

read_status read_next(file_handle file, unsigned char* buffer, std::size_t size,
                      std::size_t* got) {
  const DWORD ask = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
  DWORD n = 0;
  if (!::ReadFile(handle_of(file), buffer, ask, &n, nullptr)) {
    if (::GetLastError() == ERROR_HANDLE_EOF) return read_status::end;
    note_last_error();
    return read_status::error;
  }
  *got = n;
  return n == 0 ? read_status::end : read_status::data;
}

namespace {

// An OVERLAPPED that places a read or write at |at| bytes from the start.
OVERLAPPED at_offset(std::uint64_t at) {
  OVERLAPPED where{};
  where.Offset = static_cast<DWORD>(at & 0xffffffffu);
  where.OffsetHigh = static_cast<DWORD>(at >> 32);
  return where;
}

}  // namespace

bool read_at(file_handle file, std::int64_t offset, unsigned char* buffer, std::size_t size,
             std::size_t* got) {
  *got = 0;
  while (*got < size) {
    OVERLAPPED where = at_offset(static_cast<std::uint64_t>(offset) + *got);
    DWORD n = 0;
    if (!::ReadFile(handle_of(file), buffer + *got, static_cast<DWORD>(size - *got), &n, &where)) {
      if (::GetLastError() == ERROR_HANDLE_EOF) return true;
      note_last_error();
      return false;
    }
    if (n == 0) break;  // the end of the file
    *got += n;
  }
  return true;
}

// The scan reads files on Windows: mapping is not offered.
std::size_t map_granularity() { return 0; }

bool map_window(file_handle, std::int64_t, std::size_t, map_advice, mapped_window*) {
  return false;
}

void unmap_window(const mapped_window&) {}

bool guarded_read(const mapped_window&, void (*work)(void*), void* context) {
  work(context);
  return true;
}

bool seek_to(file_handle file, std::int64_t offset) {
  LARGE_INTEGER to;
  to.QuadPart = offset;
  return ::SetFilePointerEx(handle_of(file), to, nullptr, FILE_BEGIN) != 0;
}

bool file_size(file_handle file, std::int64_t* size) {
  LARGE_INTEGER li;
  if (!::GetFileSizeEx(handle_of(file), &li)) return false;
  *size = li.QuadPart;
  return true;
}

std::int64_t allocated_bytes(file_handle) {
  return -1;  // the scan, which asks, reads alone here
}

bool write_at(file_handle file, std::int64_t offset, const unsigned char* data,
              std::size_t size, std::size_t* written) {
  *written = 0;
  while (*written < size) {
    OVERLAPPED where = at_offset(static_cast<std::uint64_t>(offset) + *written);
    DWORD put = 0;
    if (!::WriteFile(handle_of(file), data + *written, static_cast<DWORD>(size - *written), &put,
                     &where)) {
      note_last_error();
      return false;
    }
    if (put == 0) {
      if (first_cause.empty()) first_cause = "The disk took no more bytes";
      return false;
    }
    *written += put;
  }
  return true;
}

// Windows keeps a file from being cut short below a mapped view, not below
// a write: nothing to hold.
lock_status try_hold_file_size(file_handle) { return lock_status::unsupported; }

bool still_holding_file_size(file_handle) { return false; }

void hold_interrupts() {}

void release_interrupts() {}

void release_file_size(file_handle) {}

// No setuid or setgid bits, file capabilities or IMA records to lose here.
keep_status metadata_to_keep(file_handle, kept_metadata* out) {
  *out = kept_metadata{};
  return keep_status::keepable;
}

bool restore_mode(file_handle, std::uint32_t) { return true; }

bool restore_capabilities(file_handle, const kept_metadata&) { return true; }

// The write time is kept by the system's own rules here.
bool restore_times(file_handle, const kept_metadata&) { return true; }

bool sync_file(file_handle file, bool) {
  if (::FlushFileBuffers(handle_of(file)) != 0) return true;
  // A volume that keeps no buffers to flush has no later write-back to
  // fail either.
  if (::GetLastError() == ERROR_INVALID_FUNCTION) return true;
  note_last_error();
  return false;
}

namespace {

// The file that |name| names, opened for nothing but its identity.
HANDLE open_identity(const char* name) {
  std::wstring wide;
  if (!name_to_open(name, &wide)) return INVALID_HANDLE_VALUE;
  return ::CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

}  // namespace

bool names_file(const char* name, file_handle file) {
  const HANDLE named = open_identity(name);
  if (named == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION a, b;
  const bool same = ::GetFileInformationByHandle(named, &a) &&
                    ::GetFileInformationByHandle(handle_of(file), &b) &&
                    a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
                    a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
  ::CloseHandle(named);
  return same;
}

namespace {

// Windows locks are mandatory: a locked byte can be neither read nor
// written through another handle. So the lock covers one byte far beyond
// any real file's end, which only other runs of the tool ask for.
constexpr DWORD LOCK_OFFSET_HIGH = 0x7fffffffu;
constexpr DWORD LOCK_OFFSET_LOW = 0xfffffff0u;

OVERLAPPED lock_place() {
  return at_offset((std::uint64_t{LOCK_OFFSET_HIGH} << 32) | LOCK_OFFSET_LOW);
}

}  // namespace

lock_status try_lock_file(file_handle file) {
  OVERLAPPED where = lock_place();
  if (::LockFileEx(handle_of(file), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1,
                   0, &where))
    return lock_status::locked;
  const DWORD error = ::GetLastError();
  return error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING ? lock_status::busy
                                                                    : lock_status::unsupported;
}

void pause_ms(unsigned ms) { ::Sleep(ms); }

void read_past_cache(file_handle, std::int64_t, std::size_t) {}  // no such cache

bool next_data(file_handle, std::int64_t, std::int64_t*, std::int64_t*) {
  return false;  // every byte taken for data
}

std::int64_t minor_faults() {
  return -1;  // the scan maps no windows here
}

bool start_helper(void (*)(void*), void*, helper_thread*) {
  return false;  // the scan reads alone here: it maps nothing to share out
}

void join_helper(helper_thread) {}

unsigned usable_cpus() { return 1; }

bool close_file(file_handle file) {
  // Let go of the lock before the close: the system frees the locks of a
  // closed handle only when it gets round to it, and the next run waits.
  OVERLAPPED where = lock_place();
  (void)::UnlockFileEx(handle_of(file), 0, 1, 0, &where);
  if (::CloseHandle(handle_of(file)) != 0) return true;
  note_last_error();
  return false;
}

const char* failure_cause() { return first_cause.empty() ? nullptr : first_cause.c_str(); }

void restore_failure_cause(const char* cause) { first_cause = cause != nullptr ? cause : ""; }

const char* environment_value(const char* name) {
  std::wstring wide_name;
  if (!widen(name, &wide_name)) return nullptr;
  const wchar_t* const value = ::_wgetenv(wide_name.c_str());
  if (value == nullptr) return nullptr;
  static std::string utf8;
  utf8 = narrow(value);
  return utf8.c_str();
}

namespace {

// The runtime reads TZ only in its own form, a zone name of three letters
// or more, then the offset ("EST5", "IST-5:30", "CET-1CEST"). Anything else
// (Europe/Berlin, as POSIX shells and Wine pass it on) it would take as
// UTC without a word.
bool runtime_reads_tz(const char* tz) {
  int letters = 0;
  while ((tz[letters] >= 'A' && tz[letters] <= 'Z') || (tz[letters] >= 'a' && tz[letters] <= 'z'))
    ++letters;
  const char* offset = tz + letters;
  if (*offset == '+' || *offset == '-') ++offset;
  return letters >= 3 && *offset >= '0' && *offset <= '9';
}

}  // namespace

zone_status load_time_zone(const char** named) {
  *named = "";
  return zone_status::loaded;  // the C runtime reads TZ at each conversion
}

bool local_now(std::tm* out) {
  // Not _time64(), whose -1 for a failure is also a second of 1969: the
  // system clock in 100 ns units since 1601, which cannot fail.
  FILETIME ft;
  ::GetSystemTimeAsFileTime(&ft);
  const std::int64_t ticks =
      static_cast<std::int64_t>((static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
  constexpr std::int64_t TICKS_1601_TO_1970 = 116444736000000000;
  const std::int64_t since = ticks - TICKS_1601_TO_1970;
  // Whole seconds toward the past, so that a time before 1970 keeps its date.
  const __time64_t now = since >= 0 ? since / 10000000 : -((-since + 9999999) / 10000000);
  const char* const tz = std::getenv("TZ");
  if (tz != nullptr && !runtime_reads_tz(tz)) (void)::_putenv("TZ=");  // the system's zone
  ::_tzset();
  return ::_localtime64_s(out, &now) == 0;
}

}  // namespace stamptag
