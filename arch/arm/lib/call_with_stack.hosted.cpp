// Hosted form of call_with_stack: the same switch of the stack pointer on
// the build machine's 32-bit x86.
#include "morva/bug.h"

KERNEL_BEGIN

int call_with_stack(int (*fn)(void *), void *arg, void *sp)
{
	struct {
		int (*fn)(void *);
		void *arg;
	} call = {fn, arg};
	int ret;
	// esi keeps the caller's stack pointer (callee-saved, so fn keeps it
	// too); the new stack is aligned as the x86 ABI wants at a call.
	asm volatile("mov %%esp, %%esi\n\t"
		     "mov %[sp], %%esp\n\t"
		     "and $-16, %%esp\n\t"
		     "sub $12, %%esp\n\t"
		     "pushl 4(%[call])\n\t"
		     "call *(%[call])\n\t"
		     "mov %%esi, %%esp\n\t"
		     : "=a"(ret), [sp] "+c"(sp)
		     : [call] "D"(&call)
		     : "esi", "edx", "memory", "cc");
	return ret;
}

KERNEL_END
