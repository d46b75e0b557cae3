// unwind_frame over fuzzed unwind instructions, personality words, stack
// contents and registers. The index has two functions, one before it and one
// after it (both halves of the place-relative split); their entries are
// fuzzed inline words, references to the fuzzed table, or "cannot unwind".
// The table is the last thing in its allocation and the stack is exactly 8
// KiB, so a read past either is caught. Every frame that unwinds must stay
// on the stack it started on, moving up.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include "asm/unwind.h"

using namespace kernel;

namespace {

constexpr unsigned long STACK_BYTES = 8192;
constexpr unsigned int TABLE_WORDS = 256;   // a header word and at most 255 more

// [function A, 32 bytes][index: 2 entries][function B, 32 bytes][table]
struct layout {
	unsigned char text_a[32];
	struct unwind_idx idx[2];
	unsigned char text_b[32];
	unsigned long table[TABLE_WORDS];
};

layout *lay;
unsigned char *stack;

unsigned long prel31(const void *from, const void *to)
{
	return (unsigned long)((const char *)to - (const char *)from) & 0x7fffffff;
}

struct reader {
	const uint8_t *p;
	size_t n;
	uint32_t u32()
	{
		uint32_t v = 0;
		for (int i = 0; i < 4; i++)
			v = v << 8 | byte();
		return v;
	}
	uint8_t byte()
	{
		if (!n)
			return 0;
		n--;
		return *p++;
	}
};

unsigned long index_word(reader &r, unsigned long *slot)
{
	switch (r.byte() % 4) {
	case 0:
		return 1;   // cannot unwind
	case 1:
		return r.u32() | 0x80000000;   // inline, any personality byte
	default:
		return prel31(slot, &lay->table[0]);
	}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (!lay) {
		lay = static_cast<layout *>(malloc(sizeof(layout)));
		memset(lay, 0, sizeof(*lay));
		lay->idx[0].addr_offset = prel31(&lay->idx[0].addr_offset, lay->text_a);
		lay->idx[1].addr_offset = prel31(&lay->idx[1].addr_offset, lay->text_b);
		void *s = nullptr;
		if (posix_memalign(&s, 16384, STACK_BYTES))
			abort();
		stack = static_cast<unsigned char *>(s);
		if (!unwind_table_add((unsigned long)lay->idx, sizeof(lay->idx), (unsigned long)lay, sizeof(*lay)))
			abort();
	}

	reader r{data, size};
	lay->idx[0].insn = index_word(r, &lay->idx[0].insn);
	lay->idx[1].insn = index_word(r, &lay->idx[1].insn);

	struct stackframe f = {};
	uint8_t where = r.byte();
	unsigned char *text = where & 0x80 ? lay->text_b : lay->text_a;
	f.pc = (unsigned long)text + (where & 0x1c);   // the first instruction or one inside
	f.sp = (unsigned long)stack + (r.u32() % STACK_BYTES & ~3ul);
	f.fp = r.byte() & 1 ? (unsigned long)stack + (r.u32() % (STACK_BYTES + 256)) : r.u32();
	f.lr = r.byte() & 1 ? (unsigned long)text + (r.byte() & 0x1c) : r.u32();

	for (unsigned int i = 0; i < TABLE_WORDS; i++)
		lay->table[i] = r.u32();
	// The rest fills the stack, repeated.
	for (unsigned long i = 0; i < STACK_BYTES; i++)
		stack[i] = r.n ? r.p[i % r.n] : (unsigned char)i;

	const unsigned long top = (unsigned long)stack + STACK_BYTES;
	for (int frames = 0; frames < 64; frames++) {
		// Frames are unwound only on the stack (at its top nothing is left:
		// the unwinder would take the next 8 KiB block for its stack).
		const unsigned long sp = f.sp;
		if (sp < (unsigned long)stack || sp >= top)
			return 0;
		if (unwind_frame(&f) != URC_OK)
			return 0;
		// A frame unwinds upwards, never past the top of its stack.
		if (f.sp < sp || f.sp > top)
			__builtin_trap();
		if (f.lr_addr && (f.lr_addr < sp || f.lr_addr >= top))
			__builtin_trap();
	}
	return 0;
}
