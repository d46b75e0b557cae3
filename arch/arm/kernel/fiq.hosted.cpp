// Hosted stand-in for the FIQ-mode banked registers: seven plain words.
#include "asm/fiq.h"
#include "morva/string.h"

KERNEL_BEGIN

static unsigned long hosted_fiq_bank[7];

void __set_fiq_regs(const unsigned long *r8_to_r14) { memcpy(hosted_fiq_bank, r8_to_r14, sizeof(hosted_fiq_bank)); }
void __get_fiq_regs(unsigned long *r8_to_r14) { memcpy(r8_to_r14, hosted_fiq_bank, sizeof(hosted_fiq_bank)); }

KERNEL_END
