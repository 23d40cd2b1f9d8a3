/* Start-up file of the examples: the vector table at address 0, the reset
 * handler that copies .data, zeroes .bss and calls main(). Handlers an
 * example does not define are the default handler, an endless loop. */
#include <stdint.h>

extern uint32_t _stack_top, _data_load, _data_start, _data_end, _bss_start, _bss_end;
int main(void);

void reset_handler(void);
void default_handler(void) {
    for (;;) {
    }
}
void nmi_handler(void) __attribute__((weak, alias("default_handler")));
void hardfault_handler(void) __attribute__((weak, alias("default_handler")));
void systick_handler(void) __attribute__((weak, alias("default_handler")));
void gpiof_handler(void) __attribute__((weak, alias("default_handler")));
void watchdog_handler(void) __attribute__((weak, alias("default_handler")));
void uart0_handler(void) __attribute__((weak, alias("default_handler")));
void adc0ss3_handler(void) __attribute__((weak, alias("default_handler")));
void udma_software_handler(void) __attribute__((weak, alias("default_handler")));
void udma_error_handler(void) __attribute__((weak, alias("default_handler")));

__attribute__((section(".vectors"), used)) static void (*const vectors[16 + 48])(void) = {
    (void (*)(void))&_stack_top, reset_handler, nmi_handler, hardfault_handler,
    default_handler, default_handler, default_handler, 0, 0, 0, 0,
    default_handler, default_handler, 0, default_handler, systick_handler,
    [16 ... 16 + 47] = default_handler,
    [16 + 5] = uart0_handler,
    [16 + 17] = adc0ss3_handler,
    [16 + 18] = watchdog_handler,
    [16 + 30] = gpiof_handler,
    [16 + 46] = udma_software_handler,
    [16 + 47] = udma_error_handler,
};

void reset_handler(void) {
    uint32_t *src = &_data_load, *dst = &_data_start;
    while (dst < &_data_end) *dst++ = *src++;
    for (dst = &_bss_start; dst < &_bss_end;) *dst++ = 0;
    main();
    for (;;) {
    }
}
