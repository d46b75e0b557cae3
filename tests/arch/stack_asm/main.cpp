// Runs call_with_stack and c_backtrace bare-metal on the emulator: the
// function runs on the given stack with its argument, its result comes
// back, the caller's stack pointer and callee-saved registers survive, and
// calls nest. Prints "ALL OK" through semihosting.
#include "morva/bug.h"
using namespace kernel;
extern "C" void puts_sh(const char *);

alignas(8) static unsigned char stack_a[2048], stack_b[1024];
static int fails;
static void fail(const char *m) { fails++; puts_sh(m); }

static unsigned long sp_now()
{
	unsigned long sp;
	asm volatile("mov %0, sp" : "=r"(sp));
	return sp;
}

static bool on(const unsigned char *stack, unsigned long size, unsigned long sp)
{
	// A full-descending stack: its top (one past the end) is in it.
	return sp > (unsigned long)stack && sp <= (unsigned long)stack + size;
}

static unsigned long seen_sp;
static int leaf(void *arg)
{
	seen_sp = sp_now();
	return *static_cast<int *>(arg) * 3;
}

static int outer(void *arg)
{
	if (!on(stack_a, sizeof stack_a, sp_now()))
		fail("outer not on stack a\n");
	int v = 5;
	int r = call_with_stack(leaf, &v, stack_b + sizeof stack_b);
	if (!on(stack_b, sizeof stack_b, seen_sp))
		fail("nested call not on stack b\n");
	if (!on(stack_a, sizeof stack_a, sp_now()))
		fail("not back on stack a\n");
	return r + *static_cast<int *>(arg);
}

extern "C" int main()
{
	unsigned long before = sp_now();
	int v = 7;
	if (call_with_stack(leaf, &v, stack_a + sizeof stack_a) != 21)
		fail("result\n");
	if (!on(stack_a, sizeof stack_a, seen_sp))
		fail("leaf not on stack a\n");
	if (sp_now() != before)
		fail("stack pointer not restored\n");

	// Callee-saved registers of the caller survive the switch.
	register unsigned long r4 asm("r4") = 0x44444444, r10 asm("r10") = 0xaaaa0000;
	asm volatile("" : "+r"(r4), "+r"(r10));
	int w = 100;
	if (call_with_stack(outer, &w, stack_a + sizeof stack_a) != 115)
		fail("nested result\n");
	asm volatile("" : "+r"(r4), "+r"(r10));
	if (r4 != 0x44444444 || r10 != 0xaaaa0000)
		fail("callee-saved registers\n");
	if (sp_now() != before)
		fail("stack pointer not restored after nesting\n");

	c_backtrace(0xdeadbeef, "");    // follows nothing, returns
	if (sp_now() != before)
		fail("c_backtrace moved the stack\n");

	puts_sh(fails ? "FAILED\n" : "ALL OK\n");
	return fails;
}
