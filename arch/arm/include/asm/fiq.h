// Fast-interrupt ownership: one driver at a time takes over the FIQ vector
// with its own handler code and banked registers; the kernel's default
// owner gets them back when the last driver lets go.
#pragma once
#include "morva/types.h"

KERNEL_BEGIN

struct fiq_handler {
	struct fiq_handler *next;   // the owner this one displaced
	const char *name;
	// relinquish 1: may the FIQ be taken away? 0: it is handed back.
	// 0 accepts.
	int (*fiq_op)(void *dev_id, int relinquish);
	void *dev_id;
};

// The FIQ-mode r8-r12, sp and lr, in that order.
struct fiq_regs {
	unsigned long r8, r9, r10, fp, ip, sp, lr;
};

void init_FIQ(int start);
int claim_fiq(struct fiq_handler *f);
void release_fiq(struct fiq_handler *f);
void set_fiq_handler(void *start, unsigned int length);
// The FIQ source fiq (numbered from the start init_FIQ was given) on or off.
void enable_fiq(int fiq);
void disable_fiq(int fiq);
void __set_fiq_regs(const unsigned long *r8_to_r14);
void __get_fiq_regs(unsigned long *r8_to_r14);

// Where the FIQ handler code starts, as an offset from the vector page.
unsigned long fiq_handler_offset(void);

KERNEL_END
