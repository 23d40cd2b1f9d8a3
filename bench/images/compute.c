// A compute-bound workload for the board's benchmark, built as the firmware
// is (C, -O2, hard float), that runs the same on any Cortex-M4 machine with
// SRAM at 0x20000000 and semihosting (QEMU's mps2-an386 among them): each
// round a bitwise CRC32 over a table in SRAM, a 12x12 integer matrix
// multiply, and a chain of floating-point multiplies, divides and square
// roots; then SYS_EXIT ends the run. No device is touched, so fast-forward
// has nothing to skip: the core runs every block. ROUNDS sets the length
// (8000 rounds are about 315 million instructions).
#include <stdint.h>

#ifndef ROUNDS
#define ROUNDS 8000
#endif

enum { N = 12 };
static int32_t a[N][N], b[N][N], c[N][N];
volatile uint32_t result[3];

static uint32_t crc32(const uint8_t* p, unsigned n, uint32_t crc) {
    crc = ~crc;
    while (n--) {
        crc ^= *p++;
        for (int k = 0; k < 8; k++) crc = (crc >> 1) ^ (0xEDB88320u & -(crc & 1u));
    }
    return ~crc;
}

static void matmul(void) {
    for (int i = 0; i < N; i++)
        for (int j = 0; j < N; j++) {
            int32_t s = 0;
            for (int k = 0; k < N; k++) s += a[i][k] * b[k][j];
            c[i][j] = s;
        }
}

static float fpchain(float x) {
    for (int i = 0; i < 64; i++) x = __builtin_sqrtf(x * 1.5f / 3.0f) + 0.5f;
    return x;
}

void compute(void) {
    *(volatile uint32_t*)0xE000ED88 |= 0xFu << 20;  // CPACR: the FPU on
    __asm volatile("dsb\n isb");
    uint32_t s = 12345;
    for (int i = 0; i < N; i++)
        for (int j = 0; j < N; j++) {
            s = s * 1103515245u + 12345u;
            a[i][j] = (int32_t)(s >> 16);
            b[i][j] = (int32_t)(s >> 8);
        }
    uint32_t crc = 0;
    float x = 1.0f;
    for (int r = 0; r < ROUNDS; r++) {
        crc = crc32((const uint8_t*)a, sizeof a, crc);
        matmul();
        a[0][0] = c[N - 1][N - 1];
        x = fpchain(x);
    }
    result[0] = crc;
    result[1] = (uint32_t)c[0][0];
    result[2] = (uint32_t)x;
    register uint32_t op __asm("r0") = 0x18;      // SYS_EXIT
    register uint32_t arg __asm("r1") = 0x20026;  // ADP_Stopped_ApplicationExit
    __asm volatile("bkpt 0xab" : : "r"(op), "r"(arg) : "memory");
    for (;;) {
    }
}
