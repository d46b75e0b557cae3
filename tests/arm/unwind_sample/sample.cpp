// ARM functions of different frame shapes, compiled with unwind tables for
// the hosted unwinder test; never run. Functions named hi_* are linked after
// the unwind index, the others before it, so both halves of the index (the
// negative and the positive place-relative offsets) have entries.
extern "C" {
void sink(int);
int g;

// No frame at all: the index entry only finishes.
__attribute__((noinline)) int leaf(int a) { return a * 3 + g; }

// push {r4, lr}
__attribute__((noinline)) void one(int a)
{
	sink(a);
	g = a;
}

// Registers that are not a run from r4.
__attribute__((noinline)) void sparse(int a)
{
	asm volatile("" ::: "r5", "r7", "r9");
	sink(a);
	g = a;
}

// All callee-saved registers and lr.
__attribute__((noinline)) void many(int a)
{
	asm volatile("" ::: "r4", "r5", "r6", "r7", "r8", "r9", "r10", "r11");
	sink(a);
	g = a;
}

// A large local area: more instructions than fit the index entry.
__attribute__((noinline)) void big(int a)
{
	volatile char buf[2000];
	buf[a] = 1;
	sink(buf[3]);
	g = a;
}

// A frame pointer: the caller's sp is found through it.
__attribute__((noinline, optimize("no-omit-frame-pointer"))) void withfp(int a)
{
	volatile int x[4];
	x[a] = 2;
	sink(x[1]);
	g = a;
}

__attribute__((noinline, section(".text.hi_one"))) void hi_one(int a)
{
	sink(a + 1);
	g = a;
}

__attribute__((noinline, section(".text.hi_leaf"))) int hi_leaf(int a) { return a + g; }

}

// The outermost frame: marked as impossible to unwind through.
asm(".text\n"
    ".globl root\n"
    ".type root, %function\n"
    "root:\n"
    ".fnstart\n"
    ".cantunwind\n"
    "	bl	many\n"
    "	b	root\n"
    ".fnend\n"
    ".size root, . - root\n"
    // Called, but out of the compiler's sight, so that calls are not tail calls.
    ".globl sink\n"
    ".type sink, %function\n"
    "sink:\n"
    ".fnstart\n"
    "	bx	lr\n"
    ".fnend\n"
    ".size sink, . - sink\n");
