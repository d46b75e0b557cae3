// The vector pages: early_trap_init fills them at boot with the vector
// table, the stubs and the user helpers; the branch-history mitigation later
// swaps in its variant of the table.
#include "asm/traps.h"
#include "asm/cacheflush.h"
#include "morva/printk.h"
#include "morva/smp.h"
#include "morva/string.h"
#include "morva/start_kernel.h"
#include "morva/mm.h"

KERNEL_BEGIN

void *vectors_page;

#ifndef MORVA_HOSTED
extern "C" char __vectors_start[], __vectors_bhb_loop8_start[], __vectors_bhb_bpiall_start[];
extern "C" char __stubs_start_lma[], __stubs_end_lma[];
extern "C" char __kuser_helper_start[];

static void flush_vectors(unsigned long offset, unsigned long size)
{
	unsigned long start = (unsigned long)vectors_page + offset;
	v7_coherent_kern_range(start, start + size);
}
#else
// The hosted build has no exception vectors: their layout is the image's.
static char __vectors_start[32], __vectors_bhb_loop8_start[32], __vectors_bhb_bpiall_start[32];
// The stubs as one block: start and end must bound the same object.
static char __stubs_start_lma[64];
static char *const __stubs_end_lma = __stubs_start_lma + sizeof(__stubs_start_lma);
static char __kuser_helper_start[KUSER_HELPERS_SIZE];
static void flush_vectors(unsigned long, unsigned long) {}
#endif

void early_trap_init(void *vectors_base)
{
	vectors_page = vectors_base;
	u32 *v = static_cast<u32 *>(vectors_base);
	for (unsigned int i = 0; i < PAGE_SIZE / sizeof(u32); i++)
		v[i] = VECTOR_POISON;

	char *base = static_cast<char *>(vectors_base);
	memcpy(base, __vectors_start, 32);
	memcpy(base + PAGE_SIZE, __stubs_start_lma, (size_t)(__stubs_end_lma - __stubs_start_lma));
	memcpy(base + KUSER_HELPERS_OFFSET, __kuser_helper_start, KUSER_HELPERS_SIZE);
	// __kuser_get_tls reads the hardware register: its first instruction
	// becomes the read kept two words after it.
	u32 *tls = reinterpret_cast<u32 *>(base + KUSER_GET_TLS_OFFSET);
	tls[0] = tls[2];
	flush_vectors(0, 2 * PAGE_SIZE);
}

unsigned int spectre_bhb_update_vectors(unsigned int method)
{
	const char *table;
	unsigned int cpu = (unsigned int)smp_processor_id();
	if (system_state > SYSTEM_SCHEDULING) {
		pr_err("CPU%u: Spectre BHB workaround too late - system vulnerable\n", cpu);
		return 2;
	}
	switch (method) {
	case 0x01:
		table = __vectors_bhb_bpiall_start;
		break;
	case 0x10:
		table = __vectors_bhb_loop8_start;
		break;
	default:
		pr_err("CPU%u: unknown Spectre BHB state %d\n", cpu, (int)method);
		return 2;
	}
	memcpy(vectors_page, table, 32);
	flush_vectors(0, 32);
	return 1;
}

KERNEL_END
