// The unwinder over the real unwind index and table of ARM code built by the
// cross compiler (tests/arm/unwind_sample, linked into UNWIND_SAMPLE_ELF).
// The sample image is laid out in host memory at its linked distances, so
// the place-relative offsets of its index hold, and registered as a module
// table. The frame each function builds is read from its own prologue
// instructions, independently of the index, and the unwinder must undo
// exactly that frame.
#include <gtest/gtest.h>
#include <elf.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>
#include "asm/unwind.h"
#include "asm/thread_info.h"
#include "morva/sched.h"
#include "arch/logcap.h"

using namespace kernel;

namespace {

constexpr unsigned long STACK_BYTES = 8192;   // one task stack

// The sample image, its functions and its index, read from the ELF file.
struct sample_image {
	std::vector<unsigned char> file;
	unsigned char *mem = nullptr;   // the image at its linked distances
	unsigned long base = 0, size = 0;
	unsigned long exidx = 0, exidx_size = 0;
	std::map<std::string, unsigned long> fn;   // host address of each function
	struct unwind_table *table = nullptr;
	std::string error;

	unsigned long host(unsigned long addr) const { return (unsigned long)mem + (addr - base); }

	bool load(const char *path)
	{
		FILE *f = fopen(path, "rb");
		if (!f)
			return fail(std::string("cannot open ") + path);
		unsigned char buf[4096];
		size_t n;
		while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
			file.insert(file.end(), buf, buf + n);
		fclose(f);
		if (file.size() < sizeof(Elf32_Ehdr))
			return fail("short file");
		auto *eh = reinterpret_cast<const Elf32_Ehdr *>(file.data());
		if (memcmp(eh->e_ident, ELFMAG, SELFMAG) || eh->e_machine != EM_ARM)
			return fail("not an ARM ELF file");
		auto *sh = reinterpret_cast<const Elf32_Shdr *>(file.data() + eh->e_shoff);
		const char *names = reinterpret_cast<const char *>(file.data() + sh[eh->e_shstrndx].sh_offset);

		unsigned long lo = ~0ul, hi = 0;
		for (int i = 0; i < eh->e_shnum; i++)
			if (sh[i].sh_flags & SHF_ALLOC) {
				lo = std::min(lo, (unsigned long)sh[i].sh_addr);
				hi = std::max(hi, (unsigned long)(sh[i].sh_addr + sh[i].sh_size));
			}
		base = lo;
		size = hi - lo;
		mem = static_cast<unsigned char *>(aligned_alloc(16, (size + 15) & ~15ul));
		memset(mem, 0, size);
		for (int i = 0; i < eh->e_shnum; i++) {
			if (!(sh[i].sh_flags & SHF_ALLOC))
				continue;
			if (sh[i].sh_type != SHT_NOBITS)
				memcpy(mem + (sh[i].sh_addr - base), file.data() + sh[i].sh_offset, sh[i].sh_size);
			if (!strcmp(names + sh[i].sh_name, ".ARM.exidx")) {
				exidx = host(sh[i].sh_addr);
				exidx_size = sh[i].sh_size;
			}
		}
		for (int i = 0; i < eh->e_shnum; i++) {
			if (sh[i].sh_type != SHT_SYMTAB)
				continue;
			auto *sym = reinterpret_cast<const Elf32_Sym *>(file.data() + sh[i].sh_offset);
			const char *str = reinterpret_cast<const char *>(file.data() + sh[sh[i].sh_link].sh_offset);
			for (size_t k = 0; k < sh[i].sh_size / sizeof(Elf32_Sym); k++)
				if (ELF32_ST_TYPE(sym[k].st_info) == STT_FUNC)
					fn[str + sym[k].st_name] = host(sym[k].st_value);
		}
		if (!exidx)
			return fail("no .ARM.exidx");
		return true;
	}

	bool fail(const std::string &why)
	{
		error = why;
		return false;
	}

	u32 word(unsigned long host_addr) const { return *reinterpret_cast<const u32 *>(host_addr); }
};

sample_image &sample()
{
	static sample_image img;
	static bool loaded = [] {
		if (!img.load(UNWIND_SAMPLE_ELF))
			return false;
		img.table = unwind_table_add(img.exidx, img.exidx_size, (unsigned long)img.mem, img.size);
		return img.table != nullptr;
	}();
	(void)loaded;
	return img;
}

// The frame a function's prologue builds, decoded from its instructions:
// stores of registers below sp, stack reservations and the frame-pointer
// set-up, up to the first branch.
struct prologue {
	unsigned long end = 0;        // host address after the last frame instruction
	unsigned int pushed = 0;      // mask of the registers stored, r0-r15
	unsigned long push_bytes = 0; // bytes of them
	unsigned long pad = 0;        // bytes reserved below them
	bool sets_fp = false;
	unsigned long fp_offset = 0;  // fp = sp after the pushes + this
};

unsigned long arm_imm(u32 insn)
{
	unsigned int rot = ((insn >> 8) & 0xf) * 2, imm = insn & 0xff;
	return rot ? (imm >> rot) | (imm << (32 - rot)) : imm;
}

prologue decode_prologue(const sample_image &img, unsigned long fn)
{
	prologue p;
	p.end = fn;
	for (unsigned long a = fn; a < fn + 64; a += 4) {
		u32 insn = img.word(a);
		if ((insn & 0x0e000000) == 0x0a000000 || (insn & 0x0ffffff0) == 0x012fff10)
			break;   // b, bl or bx: the body has begun
		if ((insn & 0xffff0000) == 0xe92d0000) {   // push {list}
			p.pushed |= insn & 0xffff;
			p.push_bytes += 4 * (unsigned long)__builtin_popcount(insn & 0xffff);
		} else if ((insn & 0xffff0fff) == 0xe52d0004) {   // str rX, [sp, #-4]!
			p.pushed |= 1u << ((insn >> 12) & 0xf);
			p.push_bytes += 4;
		} else if ((insn & 0xfffff000) == 0xe24dd000) {   // sub sp, sp, #imm
			p.pad += arm_imm(insn);
		} else if ((insn & 0xfffff000) == 0xe28db000) {   // add fp, sp, #imm
			p.sets_fp = true;
			p.fp_offset = arm_imm(insn);
		} else {
			continue;   // scheduled into the prologue, leaves sp alone
		}
		p.end = a + 4;
	}
	return p;
}

// A task stack: 8 KiB on a 16 KiB boundary, as the kernel's, allocated
// exactly so that the address sanitizer catches a read above its top.
struct task_stack {
	unsigned char *mem = nullptr;
	task_stack()
	{
		void *p = nullptr;
		if (posix_memalign(&p, 16384, STACK_BYTES) == 0)
			mem = static_cast<unsigned char *>(p);
	}
	~task_stack() { free(mem); }
	unsigned long top() const { return (unsigned long)mem + STACK_BYTES; }
	void put(unsigned long addr, unsigned long v) { *reinterpret_cast<unsigned long *>(addr) = v; }
	unsigned long get(unsigned long addr) const { return *reinterpret_cast<const unsigned long *>(addr); }
};

// Lays out on the stack, ending at entry_sp, the frame fn's prologue built
// when entered with the register values regs (the caller's; regs[14] is the
// return address) and returns the state at the end of the prologue. The
// registers it saved are then clobbered in regs (marker + number), and fp
// is what the prologue set it to.
struct stackframe build_frame(task_stack &st, const sample_image &img, unsigned long fn, unsigned long entry_sp,
			      unsigned long regs[16], unsigned long marker, prologue *out = nullptr)
{
	prologue p = decode_prologue(img, fn);
	unsigned long after_push = entry_sp - p.push_bytes;
	unsigned long slot = after_push;
	for (unsigned int r = 0; r < 16; r++)
		if (p.pushed & (1u << r)) {
			st.put(slot, regs[r]);
			slot += 4;
			regs[r] = marker + r;
		}
	if (p.sets_fp)
		regs[11] = after_push + p.fp_offset;
	struct stackframe f = {};
	f.sp = after_push - p.pad;
	for (unsigned long a = f.sp; a < after_push; a += 4)
		st.put(a, 0xdead0000 | (a & 0xffff));   // locals
	f.pc = p.end;
	f.lr = regs[14];   // stale when the prologue saved it
	f.fp = regs[11];
	if (out)
		*out = p;
	return f;
}

// Where a caller resumes: just past its own prologue.
unsigned long resume_point(const sample_image &img, const char *name)
{
	return decode_prologue(img, img.fn.at(name)).end;
}

class Unwind : public ::testing::Test {
protected:
	void SetUp() override
	{
		if (!sample().mem || !sample().table)
			GTEST_SKIP() << "unwind sample not available: " << sample().error;
		logcap::reset();
	}
	const sample_image &img() { return sample(); }
};

// Every function of the sample, stopped right after its prologue, unwinds
// to the caller the frame names: the lr slot (or lr itself when the
// function keeps it in the register), the stack pointer at entry, and the
// saved frame pointer.
TEST_F(Unwind, EachFunctionUndoesItsPrologue)
{
	const char *const names[] = {"leaf", "one", "sparse", "many", "big", "withfp", "hi_one", "hi_leaf"};
	task_stack st;
	const unsigned long caller = resume_point(img(), "root");
	for (const char *name : names) {
		SCOPED_TRACE(name);
		unsigned long fn = img().fn.at(name);
		unsigned long entry_sp = st.top() - 256;
		prologue p;
		unsigned long regs[16] = {};
		regs[11] = 0xf0f0f0f0;
		regs[14] = caller;
		struct stackframe f = build_frame(st, img(), fn, entry_sp, regs, 0x1000, &p);
		ASSERT_EQ(unwind_frame(&f), URC_OK);
		EXPECT_EQ(f.pc, caller);
		EXPECT_EQ(f.sp, entry_sp);
		if (p.pushed & (1u << 14)) {
			EXPECT_EQ(f.lr, caller);
			EXPECT_EQ(f.lr_addr, entry_sp - 4) << "lr is the highest register pushed";
		} else {
			EXPECT_EQ(f.lr_addr, 0ul);
		}
		EXPECT_EQ(f.fp, 0xf0f0f0f0ul) << "the caller's frame pointer";
	}
}

// At a function's first instruction nothing is pushed yet: the caller is lr
// and the stack pointer stays; with lr equal to pc there is nowhere to go.
TEST_F(Unwind, FirstInstructionUnwindsToLr)
{
	task_stack st;
	struct {
		const char *fn;
		bool lr_is_pc;
		int result;
	} cases[] = {
		{"many", false, URC_OK},   // would pop nine registers past its entry
		{"big", false, URC_OK},    // a table entry, not an inline one
		{"hi_one", false, URC_OK}, // the positive half of the index
		{"one", true, URC_FAILURE},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.fn);
		unsigned long fn = img().fn.at(c.fn);
		struct stackframe f = {};
		f.sp = st.top() - 64;
		f.fp = 0x1234;
		f.pc = fn;
		f.lr = c.lr_is_pc ? fn : resume_point(img(), "root");
		const struct stackframe before = f;
		EXPECT_EQ(unwind_frame(&f), c.result);
		if (c.result == URC_OK) {
			EXPECT_EQ(f.pc, before.lr);
			EXPECT_EQ(f.sp, before.sp);
			EXPECT_EQ(f.fp, before.fp);
		}
	}
}

// A walk from the innermost frame through the chain of callers, each frame
// built from its own prologue, ends at the frame marked as impossible to
// unwind through.
TEST_F(Unwind, WalkStopsAtCannotUnwind)
{
	task_stack st;
	const char *const chain[] = {"leaf", "one", "big", "withfp", "many", "root"};   // innermost first
	const int n = sizeof(chain) / sizeof(chain[0]);
	// Build from the outermost frame down: each frame's entry sp is where
	// its caller's frame ends; each returns into the next name of the chain.
	unsigned long sp = st.top() - 16;
	std::vector<unsigned long> expect(n);
	expect[n - 1] = resume_point(img(), "root");
	struct stackframe f = {};
	unsigned long regs[16] = {};
	for (int i = n - 2; i >= 0; i--) {
		regs[14] = expect[i + 1];
		f = build_frame(st, img(), img().fn.at(chain[i]), sp, regs, 0x100 * (unsigned long)(i + 1));
		expect[i] = f.pc;
		sp = f.sp;
	}

	std::vector<unsigned long> seen;
	walk_stackframe(
		&f,
		[](void *data, unsigned long pc) {
			static_cast<std::vector<unsigned long> *>(data)->push_back(pc);
			return true;
		},
		&seen);
	EXPECT_EQ(seen, expect);
	// The cannot-unwind entry itself fails.
	EXPECT_EQ(unwind_frame(&f), URC_FAILURE);
	EXPECT_EQ(f.pc, expect[n - 1]);
}

// A frame that leaves pc and sp where they were (a leaf whose lr is its own
// pc) is no progress: the walk stops instead of repeating it forever.
TEST_F(Unwind, FrameThatDoesNotMoveStops)
{
	task_stack st;
	struct stackframe f = {};
	f.pc = resume_point(img(), "leaf") + 4;
	f.lr = f.pc;
	f.sp = st.top() - 128;
	EXPECT_EQ(unwind_frame(&f), URC_FAILURE);
	int frames = 0;
	walk_stackframe(
		&f,
		[](void *data, unsigned long) {
			return ++*static_cast<int *>(data) < 100;
		},
		&frames);
	EXPECT_EQ(frames, 1);
}

// Frames that would take the unwinder off the task stack fail without
// reading beyond it: pushed registers above the top, a large local area
// that ends near the top followed by a pop, and a frame pointer elsewhere.
TEST_F(Unwind, StaysOnTheStack)
{
	task_stack st;
	const unsigned long caller = resume_point(img(), "root");
	struct {
		const char *fn;
		unsigned long entry_above_top;   // where the frame's entry sp would be
	} cases[] = {
		{"one", 4},    // r4 is the last word of the stack, lr lies above it
		{"many", 4},   // 12 bytes of locals, then nine registers
		{"big", 4},    // 2000 bytes of locals, then r4 and lr
		{"big", 8},    // both pushed words above the top
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.fn) + " " + std::to_string(c.entry_above_top));
		prologue p = decode_prologue(img(), img().fn.at(c.fn));
		struct stackframe f = {};
		f.pc = p.end;
		f.lr = caller;
		f.sp = st.top() + c.entry_above_top - p.push_bytes - p.pad;
		// Only what lies inside the stack is written.
		for (unsigned long a = f.sp; a < st.top(); a += 4)
			st.put(a, caller);
		EXPECT_EQ(unwind_frame(&f), URC_FAILURE);
	}

	// A frame pointer outside the stack ends the frame before any pop.
	prologue p;
	unsigned long regs[16] = {};
	regs[14] = caller;
	struct stackframe f = build_frame(st, img(), img().fn.at("withfp"), st.top() - 512, regs, 0x1000, &p);
	ASSERT_TRUE(p.sets_fp);
	f.fp = st.top() + 64;
	EXPECT_EQ(unwind_frame(&f), URC_FAILURE);
	f.fp = (unsigned long)st.mem - 64;
	EXPECT_EQ(unwind_frame(&f), URC_FAILURE);
}

// Addresses the index does not cover, and the index search's two halves.
TEST_F(Unwind, IndexLookup)
{
	const struct unwind_idx *start = img().table->start, *origin = img().table->origin, *stop = img().table->stop;
	ASSERT_LT(start, origin) << "the low text has negative offsets";
	ASSERT_LT(origin, stop) << "the high text has positive offsets";
	struct {
		const char *fn;
		unsigned long offset;
	} cases[] = {{"root", 0}, {"leaf", 8}, {"big", 4}, {"withfp", 0}, {"hi_one", 12}, {"hi_leaf", 0}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.fn);
		unsigned long fn = img().fn.at(c.fn);
		const struct unwind_idx *e = search_index(fn + c.offset, start, origin, stop);
		ASSERT_NE(e, nullptr);
		long off = (long)(e->addr_offset << 1) >> 1;
		EXPECT_EQ((unsigned long)&e->addr_offset + (unsigned long)off, fn);
	}

	// Below the first function: unknown.
	EXPECT_EQ(search_index((unsigned long)img().mem - 4, start, origin, stop), nullptr);
	// A pc outside every registered text range has no index.
	struct stackframe f = {};
	f.pc = 0x100;
	f.lr = 0x200;
	EXPECT_EQ(unwind_frame(&f), URC_FAILURE);
	bool reported = false;
	for (const std::string &l : logcap::lines())
		reported |= l.find("unwind: Index not found 00000100") != std::string::npos;
	EXPECT_TRUE(reported);
}

} // namespace
