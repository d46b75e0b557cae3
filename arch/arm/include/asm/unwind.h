// Stack unwinding from the ARM exception-handling index and tables.
#pragma once
#include "morva/types.h"
#include "morva/list.h"

#define URC_OK 0
#define URC_FAILURE (-9)

KERNEL_BEGIN

struct pt_regs;
struct task_struct;

struct stackframe {
	unsigned long fp;
	unsigned long sp;
	unsigned long lr;
	unsigned long pc;
	unsigned long lr_addr;   // stack slot lr was restored from, 0 if none
};

// One index entry: a place-relative function offset and the instructions
// (1: cannot unwind; bit 31: three inline bytes; else an offset into the table).
struct unwind_idx {
	unsigned long addr_offset;
	unsigned long insn;
};

struct unwind_table {
	struct list_head list;
	const struct unwind_idx *start;
	const struct unwind_idx *origin;
	const struct unwind_idx *stop;
	unsigned long begin_addr;
	unsigned long end_addr;
};

int unwind_frame(struct stackframe *frame);
void unwind_backtrace(struct pt_regs *regs, struct task_struct *tsk, const char *loglvl);
void walk_stackframe(struct stackframe *frame, bool (*fn)(void *data, unsigned long pc), void *data);
struct unwind_table *unwind_table_add(unsigned long start, unsigned long size, unsigned long text_addr,
				      unsigned long text_size);
void unwind_table_del(struct unwind_table *tab);
const struct unwind_idx *search_index(unsigned long addr, const struct unwind_idx *start,
				      const struct unwind_idx *origin, const struct unwind_idx *stop);
typedef bool (*stack_trace_consume_fn)(void *cookie, unsigned long addr);
void arch_stack_walk(stack_trace_consume_fn consume_entry, void *cookie, struct task_struct *task,
		     struct pt_regs *regs);

// Whether pc lies in the image's own text (the hosted build has none).
bool kernel_text_address_for_unwind(unsigned long pc);

KERNEL_END
