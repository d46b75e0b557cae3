// Hosted form of the ARMv7 cache maintenance (cache-v7.S): the same line
// walks over the same line sizes (the cache type register), each
// maintenance instruction reported to the board.
#include "asm/cacheflush.h"
#include "asm/cputype.h"
#include "asm/tlbflush.h"

// Turns each cache operation into calls that report the maintenance to the board, one per line for
// address ranges and a single one for whole-cache work. Ranges go through one shared walker,
// except the DMA invalidate, which treats its two end lines apart. The map and unmap hooks choose
// between clean and invalidate by transfer direction, and two identical function tables gather
// most of these entry points.
KERNEL_BEGIN

static unsigned long dcache_line(void) { return 4UL << ((read_cpuid_cachetype() >> 16) & 0xf); }
// The field is a power-of-two count of 4-byte words: a value of 4 gives 4 << 4 = 64 bytes.
static unsigned long icache_line(void) { return 4UL << (read_cpuid_cachetype() & 0xf); }

static void lines(unsigned long start, unsigned long end, unsigned long line, hosted_mm_op op)
{
	// Rounding start down includes the line it falls in; end is exclusive. With 64-byte lines,
	// 0x1010 to 0x1050 visits 0x1000 and 0x1040.
	for (unsigned long a = start & ~(line - 1); a < end; a += line)
		hosted_mm_maint(op, a);
}

void v7_invalidate_l1(void) { hosted_mm_maint(hosted_mm_op::dc_inv_l1, 0); }
void v7_flush_icache_all(void) { __tlb_op(ic_inv_all_is, 0); }
void v7_flush_dcache_all(void) { hosted_mm_maint(hosted_mm_op::dc_flush_all, 0); }
void v7_flush_dcache_louis(void) { hosted_mm_maint(hosted_mm_op::dc_flush_louis, 0); }
void v7_flush_kern_cache_all(void)
{
	v7_flush_dcache_all();
	v7_flush_icache_all();
}
void v7_flush_kern_cache_louis(void)
{
	v7_flush_dcache_louis();
	v7_flush_icache_all();
}
void v7_flush_user_cache_all(void) {}
void v7_flush_user_cache_range(unsigned long, unsigned long, unsigned int) {}

int v7_coherent_kern_range(unsigned long start, unsigned long end)
{
	// New code must leave the data cache before the instruction lines are dropped, or a refetch in
	// between could bring the old instructions back.
	lines(start, end, dcache_line(), hosted_mm_op::dc_clean_pou);
	lines(start, end, icache_line(), hosted_mm_op::ic_inv_line);
	__tlb_op(bp_inv_all_is, 0);
	return 0;
}
int v7_coherent_user_range(unsigned long start, unsigned long end) { return v7_coherent_kern_range(start, end); }

void v7_flush_kern_dcache_area(void *addr, size_t size)
{
	lines((unsigned long)addr, (unsigned long)addr + size, dcache_line(), hosted_mm_op::dc_clean_inv);
}

// Partial lines at either end are cleaned as well, so that data sharing the
// line with the buffer survives.
void v7_dma_inv_range(const void *start, const void *end)
{
	const unsigned long line = dcache_line(), mask = line - 1;
	unsigned long s = (unsigned long)start, e = (unsigned long)end;
	// With 64-byte lines, 0x1010 to 0x1090 cleans and invalidates 0x1000 and 0x1080, and the loop
	// only invalidates 0x1040.
	if (s & mask) {
		s &= ~mask;
		hosted_mm_maint(hosted_mm_op::dc_clean_inv, s);
		s += line;
	}
	if (e & mask) {
		e &= ~mask;
		hosted_mm_maint(hosted_mm_op::dc_clean_inv, e);
	}
	for (; s < e; s += line)
		hosted_mm_maint(hosted_mm_op::dc_inv, s);
}

void v7_dma_clean_range(const void *start, const void *end)
{
	lines((unsigned long)start, (unsigned long)end, dcache_line(), hosted_mm_op::dc_clean);
}

void v7_dma_flush_range(const void *start, const void *end)
{
	lines((unsigned long)start, (unsigned long)end, dcache_line(), hosted_mm_op::dc_clean_inv);
}

void v7_dma_map_area(const void *start, size_t size, int dir)
{
	const char *s = (const char *)start;
	// Direction 2 is device to memory, so cached contents can be dropped; otherwise the CPU's
	// writes must reach memory first.
	if (dir == 2)
		v7_dma_inv_range(s, s + size);
	else
		v7_dma_clean_range(s, s + size);
}

void v7_dma_unmap_area(const void *start, size_t size, int dir)
{
	const char *s = (const char *)start;
	// The CPU may have fetched lines speculatively during the transfer; direction 1 is skipped
	// because the device wrote nothing.
	if (dir != 1)
		v7_dma_inv_range(s, s + size);
}

#define V7_CACHE_FNS {v7_flush_icache_all, v7_flush_kern_cache_all, v7_flush_kern_cache_louis, \
	v7_flush_user_cache_all, v7_flush_user_cache_range, v7_coherent_kern_range, v7_coherent_user_range, \
	v7_flush_kern_dcache_area, v7_dma_map_area, v7_dma_unmap_area, v7_dma_flush_range}
struct cpu_cache_fns v7_cache_fns = V7_CACHE_FNS, b15_cache_fns = V7_CACHE_FNS;

KERNEL_END
