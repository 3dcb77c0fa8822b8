/*
 * build_stamp.h: the build-stamp field for programs that stamptag stamps.
 *
 * In exactly one source file of the program, at file scope, write
 *
 *     #include <stamptag/build_stamp.h>
 *     STAMPTAG_DEFINE_BUILD_STAMP
 *
 * and run `stamptag PROGRAM` after the link. At run time
 * stamptag_build_stamp() returns the field as it stands in the program's
 * image: the placeholder before stamping, "COMPILED ON 07/04/91 - 14:05"
 * after it.
 *
 * Usable from C99 and C++11 on, with GCC and Clang.
 */
#ifndef STAMPTAG_BUILD_STAMP_H
#define STAMPTAG_BUILD_STAMP_H

#ifdef __cplusplus
extern "C" {
#endif

/* The field as it stands in the program's image, copied out byte by byte
 * into a zero-terminated buffer of 29 bytes owned by this function. Each
 * call refreshes that buffer, so copy the text before calling from several
 * threads at once. */
const char *stamptag_build_stamp(void);

/* 1 once the field holds a stamp (digits where the placeholder has "MM"),
 * else 0. */
int stamptag_is_stamped(void);

#ifdef __cplusplus
}
#endif

/* Keep the field through -ffunction-sections -fdata-sections
 * -Wl,--gc-sections and LTO even when nothing reads it: `used` keeps it in
 * the object, `retain` keeps the linker from dropping its section. */
#if defined(__has_attribute)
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
 * the copy stamptag rewrites. This is the only place the placeholder text
 * is spelled, so that copy is the only one in the program. */
#define STAMPTAG_DEFINE_BUILD_STAMP                                         \
  STAMPTAG_KEEP_ static volatile const char stamptag_build_stamp_field_[29] = \
      "COMPILED ON MM/DD/YY - HH:MM";                                        \
  const char *stamptag_build_stamp(void) {                                  \
    static char copy[29];                                                   \
    int i;                                                                  \
    for (i = 0; i < 28; ++i) copy[i] = stamptag_build_stamp_field_[i];      \
    copy[28] = '\0';                                                        \
    return copy;                                                            \
  }                                                                         \
  int stamptag_is_stamped(void) {                                           \
    const char m = stamptag_build_stamp_field_[12];                         \
    const char d = stamptag_build_stamp_field_[13];                         \
    return m >= '0' && m <= '9' && d >= '0' && d <= '9';                    \
  }                                                                         \
  typedef int stamptag_build_stamp_defined_

#endif /* STAMPTAG_BUILD_STAMP_H */
