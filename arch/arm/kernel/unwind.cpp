// The stack unwinder: steps from a frame to its caller with the compact
// unwind instructions of the exception-handling index, for backtraces and
// stack walks. The kernel is built without frame pointers.
#include "asm/unwind.h"
#include "asm/ptrace.h"
#include "asm/traps.h"
#include "asm/thread_info.h"
#include "morva/sched.h"
#include "morva/printk.h"
#include "morva/slab.h"
#include "morva/spinlock.h"
#include "morva/init_task.h"
#include "morva/bug.h"

KERNEL_BEGIN

#ifndef MORVA_HOSTED
extern "C" const struct unwind_idx __start_unwind_idx[], __stop_unwind_idx[];
extern "C" char _stext[], _etext[], _sinittext[], _einittext[];

bool kernel_text_address_for_unwind(unsigned long pc)
{
	return (pc >= (unsigned long)_stext && pc < (unsigned long)_etext) ||
	       (pc >= (unsigned long)_sinittext && pc < (unsigned long)_einittext);
}

// Personality routines the tables name; the kernel never unwinds for
// exceptions, so they are never called.
extern "C" void __aeabi_unwind_cpp_pr0(void) {}
extern "C" void __aeabi_unwind_cpp_pr1(void) {}
extern "C" void __aeabi_unwind_cpp_pr2(void) {}
#else
// The hosted build runs host code: only registered tables exist.
static const struct unwind_idx __start_unwind_idx[1] = {}, *const __stop_unwind_idx = __start_unwind_idx;
bool kernel_text_address_for_unwind(unsigned long pc) { return false; }
#endif


static LIST_HEAD(unwind_tables);
static raw_spinlock_t unwind_lock = __RAW_SPIN_LOCK_UNLOCKED(unwind_lock);
static const struct unwind_idx *__origin_unwind_idx;

// Decoded prel31 offset: the place-relative address it points at.
static unsigned long prel31_to_addr(const unsigned long *ptr)
{
	long offset = (long)(*ptr << 1) >> 1;   // sign-extend the 31-bit value
	return (unsigned long)ptr + (unsigned long)offset;
}

// The function address of e relative to base, as a 31-bit value: within
// one part of the index these never wrap, so they order the entries.
static unsigned long idx_key(const struct unwind_idx *e, const struct unwind_idx *base)
{
	return (e->addr_offset + (unsigned long)((const char *)e - (const char *)base)) & 0x7fffffff;
}

const struct unwind_idx *search_index(unsigned long addr, const struct unwind_idx *start,
				      const struct unwind_idx *origin, const struct unwind_idx *stop)
{
	if (addr < (unsigned long)start)
		stop = origin;
	else
		start = origin;
	unsigned long addr_prel31 = (addr - (unsigned long)start) & 0x7fffffff;
	if (start >= stop || idx_key(start, start) > addr_prel31) {
		pr_warn("unwind: Unknown symbol address %08lx\n", addr);
		return nullptr;
	}
	// The last entry at or below addr.
	const struct unwind_idx *lo = start, *hi = stop;
	while (hi - lo > 1) {
		const struct unwind_idx *mid = lo + ((hi - lo) >> 1);
		if (idx_key(mid, start) <= addr_prel31)
			lo = mid;
		else
			hi = mid;
	}
	return lo;
}

// The first entry whose offset is positive (below 0x40000000 as 31 bits).
static const struct unwind_idx *unwind_find_origin(const struct unwind_idx *start, const struct unwind_idx *stop)
{
	while (start < stop) {
		const struct unwind_idx *mid = start + ((stop - start) >> 1);
		if (mid->addr_offset >= 0x40000000)
			start = mid + 1;   // negative offset
		else
			stop = mid;
	}
	return stop;
}

static const struct unwind_idx *unwind_find_idx(unsigned long addr)
{
	if (kernel_text_address_for_unwind(addr)) {
		if (!__origin_unwind_idx)
			__origin_unwind_idx = unwind_find_origin(__start_unwind_idx, __stop_unwind_idx);
		return search_index(addr, __start_unwind_idx, __origin_unwind_idx, __stop_unwind_idx);
	}
	raw_spin_guard_irqsave g(&unwind_lock);
	struct unwind_table *table;
	list_for_each_entry(table, &unwind_tables, list)
		if (addr >= table->begin_addr && addr < table->end_addr)
			return search_index(addr, table->start, table->origin, table->stop);
	return nullptr;
}

namespace {

struct unwind_ctrl_block {
	unsigned long vrs[16];     // virtual register set
	const unsigned long *insn; // the word holding the next byte
	unsigned long sp_low;      // lowest allowed sp
	unsigned long sp_high;     // highest allowed sp
	unsigned long *lr_addr;
	int entries;               // words left
	int byte;                  // next byte of *insn (3 = most significant)
	bool corrupt;              // an instruction ran past the table
};

enum { FP = 11, SP = 13, LR = 14, PC = 15 };

unsigned long unwind_get_byte(struct unwind_ctrl_block *ctrl)
{
	if (ctrl->entries <= 0) {
		pr_warn("unwind: Corrupt unwind table\n");
		ctrl->corrupt = true;
		return 0;
	}
	unsigned long ret = (*ctrl->insn >> (ctrl->byte * 8)) & 0xff;
	if (ctrl->byte == 0) {
		ctrl->insn++;
		ctrl->entries--;
		ctrl->byte = 3;
	} else {
		ctrl->byte--;
	}
	return ret;
}

// Pops one register. Every word is checked: vsp may have climbed close to
// the stack top since the frame began, and one pop reads up to 48 bytes.
int unwind_pop_register(struct unwind_ctrl_block *ctrl, unsigned long **vsp, unsigned int reg)
{
	if (*vsp < (unsigned long *)ctrl->sp_low || *vsp >= (unsigned long *)ctrl->sp_high)
		return URC_FAILURE;
	ctrl->vrs[reg] = *(*vsp);
	if (reg == LR)
		ctrl->lr_addr = *vsp;
	(*vsp)++;
	return URC_OK;
}

int unwind_exec_pop_subset_r4_to_r13(struct unwind_ctrl_block *ctrl, unsigned long mask)
{
	unsigned long *vsp = (unsigned long *)ctrl->vrs[SP];
	bool load_sp = mask & (1 << (13 - 4));
	for (unsigned int reg = 4; mask; mask >>= 1, reg++)
		if ((mask & 1) && unwind_pop_register(ctrl, &vsp, reg))
			return URC_FAILURE;
	if (!load_sp)
		ctrl->vrs[SP] = (unsigned long)vsp;
	return URC_OK;
}

int unwind_exec_pop_r4_to_rN(struct unwind_ctrl_block *ctrl, unsigned long insn)
{
	unsigned long *vsp = (unsigned long *)ctrl->vrs[SP];
	for (unsigned int reg = 4; reg <= 4 + (insn & 7); reg++)
		if (unwind_pop_register(ctrl, &vsp, reg))
			return URC_FAILURE;
	if ((insn & 0x8) && unwind_pop_register(ctrl, &vsp, LR))
		return URC_FAILURE;
	ctrl->vrs[SP] = (unsigned long)vsp;
	return URC_OK;
}

int unwind_exec_pop_subset_r0_to_r3(struct unwind_ctrl_block *ctrl, unsigned long mask)
{
	unsigned long *vsp = (unsigned long *)ctrl->vrs[SP];
	for (unsigned int reg = 0; mask; mask >>= 1, reg++)
		if ((mask & 1) && unwind_pop_register(ctrl, &vsp, reg))
			return URC_FAILURE;
	ctrl->vrs[SP] = (unsigned long)vsp;
	return URC_OK;
}

unsigned long unwind_decode_uleb128(struct unwind_ctrl_block *ctrl)
{
	unsigned long result = 0;
	for (unsigned int shift = 0; shift < 28; shift += 7) {   // at most four bytes
		unsigned long b = unwind_get_byte(ctrl);
		result |= (b & 0x7f) << shift;
		if (!(b & 0x80))
			break;
	}
	return result;
}

int unwind_exec_one(struct unwind_ctrl_block *ctrl);

// One instruction; one that needs a byte the table lacks fails.
int unwind_exec_insn(struct unwind_ctrl_block *ctrl)
{
	int ret = unwind_exec_one(ctrl);
	return ctrl->corrupt ? URC_FAILURE : ret;
}

int unwind_exec_one(struct unwind_ctrl_block *ctrl)
{
	unsigned long insn = unwind_get_byte(ctrl);
	int ret = URC_OK;

	if ((insn & 0xc0) == 0x00) {
		ctrl->vrs[SP] += ((insn & 0x3f) << 2) + 4;
	} else if ((insn & 0xc0) == 0x40) {
		ctrl->vrs[SP] -= ((insn & 0x3f) << 2) + 4;
	} else if ((insn & 0xf0) == 0x80) {
		insn = (insn << 8) | unwind_get_byte(ctrl);
		unsigned long mask = insn & 0x0fff;
		if (mask == 0) {
			pr_warn("unwind: 'Refuse to unwind' instruction %04lx\n", insn);
			return URC_FAILURE;
		}
		ret = unwind_exec_pop_subset_r4_to_r13(ctrl, mask);
	} else if ((insn & 0xf0) == 0x90 && (insn & 0x0d) != 0x0d) {
		ctrl->vrs[SP] = ctrl->vrs[insn & 0x0f];
	} else if ((insn & 0xf0) == 0xa0) {
		ret = unwind_exec_pop_r4_to_rN(ctrl, insn);
	} else if (insn == 0xb0) {
		if (ctrl->vrs[PC] == 0)
			ctrl->vrs[PC] = ctrl->vrs[LR];
		ctrl->entries = 0;   // finish
	} else if (insn == 0xb1) {
		unsigned long mask = unwind_get_byte(ctrl);
		if (mask == 0 || mask & 0xf0) {
			pr_warn("unwind: Spare encoding %04lx\n", (insn << 8) | mask);
			return URC_FAILURE;
		}
		ret = unwind_exec_pop_subset_r0_to_r3(ctrl, mask);
	} else if (insn == 0xb2) {
		ctrl->vrs[SP] += 0x204 + (unwind_decode_uleb128(ctrl) << 2);
	} else {
		pr_warn("unwind: Unhandled instruction %02lx\n", insn);
		return URC_FAILURE;
	}
	return ret;
}

} // namespace

int unwind_frame(struct stackframe *frame)
{
	const struct unwind_idx *idx = unwind_find_idx(frame->pc);
	if (!idx) {
		pr_warn("unwind: Index not found %08lx\n", frame->pc);
		return URC_FAILURE;
	}

	struct unwind_ctrl_block ctrl = {};
	ctrl.vrs[FP] = frame->fp;
	ctrl.vrs[SP] = frame->sp;
	ctrl.vrs[LR] = frame->lr;
	ctrl.vrs[PC] = 0;

	if (idx->insn == 1)
		return URC_FAILURE;   // cannot unwind

	unsigned long fn_start = prel31_to_addr(&idx->addr_offset);
	if (frame->pc == fn_start) {
		// Nothing pushed yet: the caller is in lr.
		if (frame->pc == frame->lr)
			return URC_FAILURE;
		frame->pc = frame->lr;
		return URC_OK;
	}

	if (idx->insn & 0x80000000) {
		if ((idx->insn & 0xff000000) != 0x80000000) {
			pr_warn("unwind: Unsupported personality routine %08lx in the index at %p\n", idx->insn, idx);
			return URC_FAILURE;
		}
		ctrl.insn = &idx->insn;
	} else {
		ctrl.insn = (const unsigned long *)prel31_to_addr(&idx->insn);
	}

	if ((*ctrl.insn & 0xff000000) == 0x80000000) {
		ctrl.byte = 2;
		ctrl.entries = 1;
	} else if ((*ctrl.insn & 0xff000000) == 0x81000000) {
		ctrl.byte = 1;
		ctrl.entries = 1 + (int)((*ctrl.insn & 0x00ff0000) >> 16);
	} else {
		pr_warn("unwind: Unsupported personality routine %08lx at %p\n", *ctrl.insn, ctrl.insn);
		return URC_FAILURE;
	}

	// The bounds: the 8 KiB stack holding sp, or for call_with_stack the
	// stack its frame pointer kept.
	if (fn_start == (unsigned long)call_with_stack) {
		ctrl.sp_low = frame->fp;
		ctrl.sp_high = (frame->fp + THREAD_SIZE - 1) & ~(unsigned long)(THREAD_SIZE - 1);
	} else {
		ctrl.sp_low = frame->sp;
		ctrl.sp_high = (frame->sp & ~(unsigned long)(THREAD_SIZE - 1)) + THREAD_SIZE;
	}

	while (ctrl.entries > 0) {
		int urc = unwind_exec_insn(&ctrl);
		if (urc < 0)
			return urc;
		if (ctrl.vrs[SP] < ctrl.sp_low || ctrl.vrs[SP] > ctrl.sp_high)
			return URC_FAILURE;
	}

	if (ctrl.vrs[PC] == 0)
		ctrl.vrs[PC] = ctrl.vrs[LR];
	// No progress: the same frame again.
	if (frame->pc == ctrl.vrs[PC] && frame->sp == ctrl.vrs[SP])
		return URC_FAILURE;

	frame->fp = ctrl.vrs[FP];
	frame->sp = ctrl.vrs[SP];
	frame->lr = ctrl.vrs[LR];
	frame->pc = ctrl.vrs[PC];
	frame->lr_addr = (unsigned long)ctrl.lr_addr;
	return URC_OK;
}

void walk_stackframe(struct stackframe *frame, bool (*fn)(void *data, unsigned long pc), void *data)
{
	while (fn(data, frame->pc) && unwind_frame(frame) >= 0)
		;
}

[[gnu::noinline]] static void frame_here(struct stackframe *frame)
{
	frame->fp = (unsigned long)__builtin_frame_address(0);
	frame->sp = (unsigned long)__builtin_frame_address(0);
	frame->lr = (unsigned long)__builtin_return_address(0);
	frame->pc = (unsigned long)&frame_here;
	frame->lr_addr = 0;
}

void unwind_backtrace(struct pt_regs *regs, struct task_struct *tsk, const char *loglvl)
{
	struct stackframe frame;

	if (!tsk)
		tsk = current;
	if (regs) {
		frame.fp = regs->ARM_fp;
		frame.sp = regs->ARM_sp;
		frame.lr = regs->ARM_lr;
		// A pc outside kernel text (a branch to nowhere) unwinds from lr.
		frame.pc = kernel_text_address_for_unwind(regs->ARM_pc) ? regs->ARM_pc : regs->ARM_lr;
		frame.lr_addr = 0;
	} else if (tsk == current) {
		frame_here(&frame);
	} else {
		const struct cpu_context_save *c = &tsk->thread_info.cpu_context;
		frame.fp = c->fp;
		frame.sp = c->sp;
		frame.lr = 0;
		frame.pc = c->pc;
		frame.lr_addr = 0;
	}

	_printk("%sCall trace: \n", loglvl);
	for (;;) {
		unsigned long where = frame.pc;
		if (unwind_frame(&frame) < 0)
			break;
		dump_backtrace_entry(where, frame.pc, frame.sp - 4, loglvl);
	}
}

void dump_backtrace(struct pt_regs *regs, struct task_struct *tsk, const char *loglvl)
{
	unwind_backtrace(regs, tsk, loglvl);
}

void show_stack(struct task_struct *tsk, unsigned long *sp, const char *loglvl)
{
	unwind_backtrace(nullptr, tsk, loglvl);
}

void arch_stack_walk(stack_trace_consume_fn consume_entry, void *cookie, struct task_struct *task,
		     struct pt_regs *regs)
{
	struct stackframe frame;
	if (regs) {
		frame.fp = regs->ARM_fp;
		frame.sp = regs->ARM_sp;
		frame.lr = regs->ARM_lr;
		frame.pc = regs->ARM_pc;
		frame.lr_addr = 0;
	} else if (task == nullptr || task == current) {
		frame_here(&frame);
		if (unwind_frame(&frame) < 0)   // skip our own frame
			return;
	} else {
		return;   // another task's stack may change under us
	}
	walk_stackframe(&frame, consume_entry, cookie);
}

struct unwind_table *unwind_table_add(unsigned long start, unsigned long size, unsigned long text_addr,
				      unsigned long text_size)
{
	struct unwind_table *tab = static_cast<struct unwind_table *>(kmalloc(sizeof(*tab), GFP_KERNEL));
	if (!tab)
		return nullptr;
	tab->start = reinterpret_cast<const struct unwind_idx *>(start);
	tab->stop = reinterpret_cast<const struct unwind_idx *>(start + size);
	tab->origin = unwind_find_origin(tab->start, tab->stop);
	tab->begin_addr = text_addr;
	tab->end_addr = text_addr + text_size;
	raw_spin_guard_irqsave g(&unwind_lock);
	list_add_tail(&tab->list, &unwind_tables);
	return tab;
}

void unwind_table_del(struct unwind_table *tab)
{
	if (!tab)
		return;
	{
		raw_spin_guard_irqsave g(&unwind_lock);
		list_del(&tab->list);
	}
	kfree(tab);
}

KERNEL_END
