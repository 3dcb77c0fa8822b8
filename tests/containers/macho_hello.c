/* A Mach-O sample that links without an SDK (libSystem.tbd stands in for
 * the system library). FIELD_AT picks where the placeholder lands:
 *   0        in __TEXT,__const, in the first code page;
 *   STRADDLE 14 bytes before a 4 KiB boundary, across two pages;
 *   LAST     as a symbol name, in the string table: the last, short page. */
int puts(const char *);
#if defined(STRADDLE)
__attribute__((section("__TEXT,__stamp"), aligned(4096)))
static const struct { char pad[4082]; char s[29]; } block = {{0}, "COMPILED ON MM/DD/YY - HH:MM"};
int main(void) { puts(block.s); return 0; }
#elif defined(LAST)
static const char marker[] __asm__("COMPILED ON MM/DD/YY - HH:MM") = "stamp me";
int main(void) { puts(marker); return 0; }
#else
static const char field[] = "COMPILED ON MM/DD/YY - HH:MM";
int main(void) { puts(field); return 0; }
#endif
