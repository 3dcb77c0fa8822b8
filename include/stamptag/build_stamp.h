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
 * Usable from C99 and C++11 on, with GCC and Clang.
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

/* Keep the field through -ffunction-sections -fdata-sections
 * -Wl,--gc-sections and LTO even when nothing reads it: `used` keeps it in
 * the object, `retain` keeps the linker from dropping its section. PE/COFF
 * has no retain (GCC would warn that it ignores it). */
#if defined(__has_attribute) && !defined(_WIN32) && !defined(__CYGWIN__)
#if __has_attribute(retain)
#define STAMPTAG_KEEP_ __attribute__((used, retain))
#endif
#endif
#if !defined(STAMPTAG_KEEP_) && defined(__GNUC__)
#define STAMPTAG_KEEP_ __attribute__((used))
#endif
#if !defined(STAMPTAG_KEEP_)
#define STAMPTAG_KEEP_
#endif

/* The field is volatile so that the compiler neither folds its bytes into
 * the code (a const array would be: `s[12]` becomes 'M') nor keeps a second
 * copy of the text anywhere; every read goes to the one copy in the image,
 * the copy stamptag rewrites. The text is spelled in two pieces, so that
 * no copy of the macro (GCC's -g3 keeps macro bodies in the debug info)
 * reads as the placeholder: the array is the only one in the program. */
#define STAMPTAG_DEFINE_BUILD_STAMP                                         \
  STAMPTAG_KEEP_ static volatile const char stamptag_build_stamp_field_[29] = \
      "COMPILED ON MM/DD/YY" " - HH:MM";                                     \
  const char *stamptag_build_stamp_r(char buf[29]) {                        \
    int i;                                                                  \
    for (i = 0; i < 28; ++i) buf[i] = stamptag_build_stamp_field_[i];       \
    buf[28] = '\0';                                                         \
    return buf;                                                             \
  }                                                                         \
  const char *stamptag_build_stamp(void) {                                  \
    static char copy[29];                                                   \
    return stamptag_build_stamp_r(copy);                                    \
  }                                                                         \
  int stamptag_is_stamped(void) {                                           \
    const char m = stamptag_build_stamp_field_[12];                         \
    const char d = stamptag_build_stamp_field_[13];                         \
    return m >= '0' && m <= '9' && d >= '0' && d <= '9';                    \
  }                                                                         \
  typedef int stamptag_build_stamp_defined_

#endif /* STAMPTAG_BUILD_STAMP_H */
