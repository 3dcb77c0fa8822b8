/*
 * build_stamp.h: the build-stamp field for programs that stamptag stamps.
 *
 * In exactly one source file of each program or shared library, at file
 * scope, write
 *
 *     #include <stamptag/build_stamp.h>
 *     STAMPTAG_DEFINE_BUILD_STAMP;
 *
 * and run `stamptag FILE` on it after the link. At run time
 * stamptag_build_stamp() returns the field as it stands in that image: the
 * placeholder before stamping, "COMPILED ON 07/04/91 - 14:05" after it.
 * Each image that defines the field reads its own: the functions are
 * hidden, never exported, so a library's calls stay in the library.
 *
 * Usable from C99 and C++11 on, with GCC, Clang, MSVC and clang-cl.
 */
#ifndef STAMPTAG_BUILD_STAMP_H
#define STAMPTAG_BUILD_STAMP_H

/* Hidden on ELF: a program's definitions would otherwise interpose a
 * shared library's, and the library would report the program's field.
 * On Windows nothing is exported without dllexport; the header never asks
 * for it. */
#if defined(__GNUC__) && !defined(_WIN32) && !defined(__CYGWIN__)
#define STAMPTAG_LOCAL_ __attribute__((visibility("hidden")))
#else
#define STAMPTAG_LOCAL_
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The field as it stands in the image, copied out byte by byte into a
 * zero-terminated buffer of 29 bytes owned by this function. Each call
 * refreshes that one buffer, so it is not thread-safe: from several
 * threads, use stamptag_build_stamp_r. */
STAMPTAG_LOCAL_ const char *stamptag_build_stamp(void);

/* The same text copied into the caller's |buf| (28 characters and a
 * terminator); returns |buf|. Safe to call from any number of threads. */
STAMPTAG_LOCAL_ const char *stamptag_build_stamp_r(char buf[29]);

/* 1 once the field holds a stamp (digits where the placeholder has "MM"),
 * else 0. */
STAMPTAG_LOCAL_ int stamptag_is_stamped(void);

#ifdef __cplusplus
}
#endif

/* How the field is kept through -ffunction-sections -fdata-sections
 * -Wl,--gc-sections, LTO and MSVC's /Gy /Gw /OPT:REF /OPT:ICF even when
 * nothing reads it, by toolchain:
 *
 * - MSVC and clang-cl: the linker drops an unreferenced COMDAT, and
 *   `static` data has no name to keep it by. The field gets external
 *   linkage under a name of ours, and a /include: directive in the object
 *   (32-bit x86 names C symbols with a leading underscore) references it.
 *   Without __declspec(dllexport) nothing is exported from a DLL, and a
 *   second definition in one image fails the link: one field per image.
 * - GCC and Clang on ELF where `retain` works (Clang's assembler always,
 *   GCC's on Linux): `used` keeps it in the object, `retain` keeps the
 *   linker from dropping its section.
 * - GCC on other ELF targets (arm-none-eabi and other bare-metal ones):
 *   `retain` is accepted by __has_attribute but ignored with a warning,
 *   which -Werror builds stop on. There the field is external and hidden
 *   under our name, `used` keeps it through LTO, and the package's link
 *   option -Wl,--undefined=stamptag_build_stamp_field_ (the CMake
 *   target's interface link options, pkg-config's Libs) keeps its section
 *   through --gc-sections.
 * - PE/COFF with GCC (MinGW): no retain there (GCC would warn that it
 *   ignores it); `used` does. */
#if defined(_MSC_VER)
#define STAMPTAG_EXTERNAL_FIELD_ 1
#if defined(_M_IX86)
#define STAMPTAG_KEEP_ __pragma(comment(linker, "/include:_stamptag_build_stamp_field_"))
#else
#define STAMPTAG_KEEP_ __pragma(comment(linker, "/include:stamptag_build_stamp_field_"))
#endif
#elif defined(__GNUC__) && defined(__ELF__)
#if defined(__has_attribute)
#if __has_attribute(retain) && (defined(__clang__) || defined(__linux__))
#define STAMPTAG_KEEP_ __attribute__((used, retain))
#endif
#endif
#if !defined(STAMPTAG_KEEP_)
#define STAMPTAG_EXTERNAL_FIELD_ 1
#define STAMPTAG_KEEP_ __attribute__((used))
#endif
#elif defined(__GNUC__)
#define STAMPTAG_KEEP_ __attribute__((used))
#else
#define STAMPTAG_KEEP_
#endif

#ifdef __cplusplus
#define STAMPTAG_EXTERN_C_ extern "C"
#else
#define STAMPTAG_EXTERN_C_ extern
#endif

/* The field itself: const, so that it lies in read-only data (flash on a
 * microcontroller, .rodata on a host; GCC would put a volatile object in
 * .data, copied to RAM at start-up), and read only through a pointer to
 * volatile, so that the compiler neither folds its bytes into the code (a
 * plain const array's `s[12]` becomes 'M') nor keeps a second copy of the
 * text anywhere: every read goes to the one copy in the image, the copy
 * stamptag rewrites. The text is spelled in two pieces, so that no copy of
 * the macro (GCC's -g3 keeps macro bodies in the debug info) reads as the
 * placeholder: the array is the only one in the program. */
#if defined(STAMPTAG_EXTERNAL_FIELD_)
#define STAMPTAG_FIELD_DEFINITION_                                          \
  STAMPTAG_EXTERN_C_ STAMPTAG_LOCAL_ const char stamptag_build_stamp_field_[29]; \
  STAMPTAG_KEEP_ const char stamptag_build_stamp_field_[29] =              \
      "COMPILED ON MM/DD/YY" " - HH:MM";
#else
#define STAMPTAG_FIELD_DEFINITION_                                          \
  STAMPTAG_KEEP_ static const char stamptag_build_stamp_field_[29] =       \
      "COMPILED ON MM/DD/YY" " - HH:MM";
#endif

#define STAMPTAG_DEFINE_BUILD_STAMP                                         \
  STAMPTAG_FIELD_DEFINITION_                                                \
  const char *stamptag_build_stamp_r(char buf[29]) {                        \
    const volatile char *const field = stamptag_build_stamp_field_;         \
    int i;                                                                  \
    for (i = 0; i < 28; ++i) buf[i] = field[i];                             \
    buf[28] = '\0';                                                         \
    return buf;                                                             \
  }                                                                         \
  const char *stamptag_build_stamp(void) {                                  \
    static char copy[29];                                                   \
    return stamptag_build_stamp_r(copy);                                    \
  }                                                                         \
  int stamptag_is_stamped(void) {                                           \
    const volatile char *const field = stamptag_build_stamp_field_;         \
    const char m = field[12];                                               \
    const char d = field[13];                                               \
    return m >= '0' && m <= '9' && d >= '0' && d <= '9';                    \
  }                                                                         \
  typedef int stamptag_build_stamp_defined_

#endif /* STAMPTAG_BUILD_STAMP_H */
