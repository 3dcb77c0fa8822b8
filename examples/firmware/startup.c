/* A Cortex-M3's vector table and reset handler, and output through ARM
 * semihosting (a debugger's, or qemu -semihosting): enough to run main()
 * and report what it prints. */
extern unsigned long _estack, _sidata, _sdata, _edata, _sbss, _ebss;
int main(void);

/* A semihosting call: operation |op| with argument block |arg|. */
static int semihost(int op, const void *arg) {
  register int r0 __asm__("r0") = op;
  register const void *r1 __asm__("r1") = arg;
  __asm__ volatile("bkpt 0xab" : "+r"(r0) : "r"(r1) : "memory");
  return r0;
}

/* Writes the zero-terminated |text| to the host's console. */
void semihost_write(const char *text) { (void)semihost(0x04, text); }

void reset_handler(void) {
  unsigned long *from = &_sidata, *to = &_sdata;
  while (to < &_edata) *to++ = *from++;
  for (to = &_sbss; to < &_ebss;) *to++ = 0;
  /* SYS_EXIT with ADP_Stopped_ApplicationExit (status 0) or
   * ADP_Stopped_RunTimeErrorUnknown (1). */
  (void)semihost(0x18, (const void *)(main() == 0 ? 0x20026 : 0x20024));
  for (;;) {
  }
}

__attribute__((section(".isr_vector"), used)) static void (*const vectors[])(void) = {
    (void (*)(void))&_estack, reset_handler};
