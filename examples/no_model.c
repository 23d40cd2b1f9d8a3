/* A block the board has no model of: USB0's gate set, a few clocks waited,
 * then a load from its registers, a bus fault whose report names USB0. */
#include "regs.h"

#define RCGCUSB REG(SYSCTL + 0x628u)

int main(void) {
    RCGCUSB = 1;
    for (volatile int i = 0; i < 10; ++i) {
    }
    return (int)REG(0x40050008u);
}
