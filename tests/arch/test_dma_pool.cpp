// The pool of coherent memory for callers that cannot sleep (taken at boot
// from the DMA zone, mapped non-cacheable in the vmalloc area), and the
// boot-time write-buffer test.
#include <gtest/gtest.h>
#include <cstring>

#include "support/kernel_memory.h"
#include "support/log_console.h"
#include "morva/genalloc.h"
#include "morva/mm.h"
#include "morva/vmalloc.h"
#include "asm/bugs.h"
#include "asm/pgtable.h"
#include "asm/proc-fns.h"

namespace k = kernel;

namespace kernel {
extern struct gen_pool *atomic_pool;
extern size_t atomic_pool_size;
int atomic_pool_init(void);
int early_coherent_pool(char *p);
} // namespace kernel

namespace {

k::pteval_t kernel_entry(unsigned long va) { return k::entry_read(k::pte_offset_kernel(k::pmd_off_k(va), va)); }

unsigned long pool_start()
{
	unsigned long start = 0;
	k::gen_pool_for_each_chunk(
		k::atomic_pool,
		[](k::gen_pool *, k::gen_pool_chunk *c, void *data) { *(unsigned long *)data = c->start_addr; }, &start);
	return start;
}

TEST(AtomicPool, SizesFromTheBootOptionAndAMappedZeroedBufferFromTheDmaZone)
{
	struct {
		const char *option; // nullptr: the default
		size_t kib;
	} cases[] = {{nullptr, 256}, {"1M", 1024}, {"64K", 64}};
	for (auto &c : cases) {
		k::atomic_pool_size = 256u << 10;
		if (c.option) {
			char text[16];
			strcpy(text, c.option);
			ASSERT_EQ(k::early_coherent_pool(text), 0);
		}
		morva_test::LogConsole log;
		ASSERT_EQ(k::atomic_pool_init(), 0) << c.kib;
		EXPECT_TRUE(log.has("DMA: preallocated " + std::to_string(c.kib) + " KiB pool for atomic coherent allocations"))
			<< log.out;
		ASSERT_NE(k::atomic_pool, nullptr);
		EXPECT_EQ(k::gen_pool_size(k::atomic_pool), c.kib << 10);
		EXPECT_EQ(k::gen_pool_avail(k::atomic_pool), c.kib << 10);

		unsigned long va = pool_start();
		ASSERT_TRUE(k::is_vmalloc_addr((void *)va));
		// The DMA zone: the first 64 MiB of the test's kernel memory.
		k::phys_addr_t pa = k::gen_pool_virt_to_phys(k::atomic_pool, va);
		EXPECT_GE(pa, morva_test::kernel_memory_base);
		EXPECT_LT(pa + (c.kib << 10), morva_test::kernel_memory_base + (64u << 20));
		// Every page is mapped normal non-cacheable (bufferable), never
		// executable, and reads as zero.
		const k::pteval_t want =
			k::cpu_v7_pte_hw_value((PAGE_KERNEL & ~k::L_PTE_MT_MASK) | k::L_PTE_MT_BUFFERABLE);
		for (unsigned long off = 0; off < (c.kib << 10); off += PAGE_SIZE) {
			EXPECT_EQ(kernel_entry(va + off), (pa + off) | want) << off;
			EXPECT_EQ(((unsigned char *)va)[off + 17], 0) << off;
		}
		// First fit with order alignment.
		unsigned long a = k::gen_pool_alloc(k::atomic_pool, PAGE_SIZE);
		unsigned long b = k::gen_pool_alloc(k::atomic_pool, 2 * PAGE_SIZE);
		EXPECT_EQ(a, va);
		EXPECT_EQ(b, va + 2 * PAGE_SIZE) << "a two-page block starts on a two-page boundary";
		k::gen_pool_free(k::atomic_pool, a, PAGE_SIZE);
		k::gen_pool_free(k::atomic_pool, b, 2 * PAGE_SIZE);
	}
}

TEST(AtomicPool, ABufferThatCannotBeHadFailsWithNoPoolLeft)
{
	char text[] = "1G"; // more than the test's whole kernel memory
	ASSERT_EQ(k::early_coherent_pool(text), 0);
	k::atomic_pool = nullptr;
	morva_test::LogConsole log;
	EXPECT_EQ(k::atomic_pool_init(), -ENOMEM);
	EXPECT_EQ(k::atomic_pool, nullptr);
	EXPECT_TRUE(log.has("DMA: failed to allocate 1048576 KiB pool for atomic coherent allocation")) << log.out;
	k::atomic_pool_size = 256u << 10;
}

TEST(WriteBuffer, TwoMappingsOfOnePageAgree)
{
	morva_test::LogConsole log;
	k::check_writebuffer_bugs();
	EXPECT_TRUE(log.has("CPU: Testing write buffer coherency: ok\n")) << log.out;
}

} // namespace
