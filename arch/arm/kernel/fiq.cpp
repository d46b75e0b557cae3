// Fast-interrupt ownership. The FIQ vector's stub is where a driver's
// handler code goes (set_fiq_handler); the owner chain remembers who held
// the FIQ before, and the default owner puts the kernel's stub instruction
// and the boot-time banked registers back when it is handed the FIQ again.
#include "asm/fiq.h"
#include "asm/traps.h"
#include "asm/pgtable.h"
#include "asm/cacheflush.h"
#include "asm/setup.h"
#include "morva/printk.h"
#include "morva/bug.h"
#include "morva/string.h"
#include "morva/errno.h"
#include "morva/interrupt.h"

KERNEL_BEGIN


#ifndef MORVA_HOSTED
extern "C" char vector_fiq[];
unsigned long fiq_handler_offset(void) { return (unsigned long)vector_fiq - VECTORS_BASE; }

static void flush_fiq_code(unsigned long start, unsigned long length)
{
	v7_coherent_kern_range(start, start + length);
}
static void fiq_off(void) { asm volatile("cpsid f" ::: "memory"); }
static void fiq_on(void) { asm volatile("cpsie f" ::: "memory"); }
#else
// The hosted vector pages hold no stubs: the handler goes at the start of
// the second page.
unsigned long fiq_handler_offset(void) { return 0x1000; }
static void flush_fiq_code(unsigned long, unsigned long) {}
static void fiq_off(void) {}
static void fiq_on(void) {}
#endif

static u32 dfl_fiq_insn;
static struct fiq_regs dfl_fiq_regs;
static unsigned int fiq_start;

static u32 *fiq_stub(void)
{
	return reinterpret_cast<u32 *>(static_cast<char *>(vectors_page) + fiq_handler_offset());
}

// The kernel's own owner: always lets go, and on getting the FIQ back
// restores the stub and the banked registers.
static int fiq_def_op(void *, int relinquish)
{
	if (!relinquish) {
		fiq_off();
		__set_fiq_regs(&dfl_fiq_regs.r8);
		*fiq_stub() = dfl_fiq_insn;
		flush_fiq_code(VECTORS_BASE + fiq_handler_offset(), sizeof(u32));
		fiq_on();
	}
	return 0;
}

static struct fiq_handler default_owner = {nullptr, "default", fiq_def_op, nullptr};
static struct fiq_handler *current_fiq = &default_owner;

void init_FIQ(int start)
{
	dfl_fiq_insn = *fiq_stub();
	__get_fiq_regs(&dfl_fiq_regs.r8);
	fiq_start = (unsigned int)start;
}

int claim_fiq(struct fiq_handler *f)
{
	if (!current_fiq->fiq_op)
		return -EBUSY;
	int ret = current_fiq->fiq_op(current_fiq->dev_id, 1);
	if (ret)
		return ret;
	f->next = current_fiq;
	current_fiq = f;
	return 0;
}

void release_fiq(struct fiq_handler *f)
{
	if (current_fiq != f) {
		pr_err("%s FIQ trying to release %s FIQ\n", f->name, current_fiq->name);
		dump_stack();
		return;
	}
	// Back down the chain to the first owner that takes the FIQ again.
	do
		current_fiq = current_fiq->next;
	while (current_fiq->fiq_op(current_fiq->dev_id, 0));
}

void enable_fiq(int fiq) { enable_irq((unsigned int)(fiq + (int)fiq_start)); }

void disable_fiq(int fiq) { disable_irq((unsigned int)(fiq + (int)fiq_start)); }

void set_fiq_handler(void *start, unsigned int length)
{
	memcpy(fiq_stub(), start, length);
	// The kernel's copy is written through another mapping: on an aliasing
	// data cache it needs its own clean first.
	if (!(cacheid & CACHEID_VIPT_NONALIASING))
		flush_fiq_code((unsigned long)fiq_stub(), length);
	flush_fiq_code(VECTORS_BASE + fiq_handler_offset(), length);
}

KERNEL_END
