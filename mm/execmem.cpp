// Executable memory: module text and data, probe slots and filter programs
// come from per-type address ranges the architecture describes, each with a
// fallback range tried when the first is full.
#include "morva/execmem.h"
#include "morva/vmalloc.h"
#include "morva/printk.h"
#include "morva/ratelimit.h"
#include "morva/panic.h"
#include "morva/preempt.h"
#include "asm/pgtable.h"
#include "asm/mmu.h"

// Keeps one table of address ranges, indexed by allocation type, and serves requests from it
// through vmalloc. execmem_init takes the architecture's table or builds a default one, checks the
// default range, fills the gaps from it and publishes the pointer last. Until that has happened
// execmem_alloc returns null.
KERNEL_BEGIN

struct execmem_info *execmem_info;
// Static storage, because execmem_info goes on pointing at it after execmem_init returns.
static constinit struct execmem_info default_execmem_info = {};

static void *execmem_vmalloc(const struct execmem_range *range, size_t size, pgprot_t pgprot, unsigned long vm_flags,
			     const void *caller)
{
	// __GFP_NOWARN keeps a full first range quiet, since the fallback may still succeed; the
	// rate-limited warning below comes only when no range could serve the request.
	void *p = __vmalloc_node_range_noprof(size, range->alignment, range->start, range->end,
					      GFP_KERNEL | __GFP_NOWARN, pgprot, vm_flags, NUMA_NO_NODE, caller);
	if (!p && range->fallback_start)
		p = __vmalloc_node_range_noprof(size, range->alignment, range->fallback_start, range->fallback_end,
						GFP_KERNEL | __GFP_NOWARN, pgprot, vm_flags, NUMA_NO_NODE, caller);
	if (!p) {
		static DEFINE_RATELIMIT_STATE(rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
		if (__ratelimit(&rs))
			pr_warn("execmem: unable to allocate memory\n");
	}
	return p;
}

void *execmem_alloc(enum execmem_type type, size_t size)
{
	if (!execmem_info)
		return nullptr;
	// type is used as an index without a check, so it must be below EXECMEM_TYPE_MAX.
	const struct execmem_range *range = &execmem_info->ranges[type];
	return execmem_vmalloc(range, size, range->pgprot, VM_FLUSH_RESET_PERMS, __builtin_return_address(0));
}

void execmem_free(void *ptr)
{
	// The memory may be read-only: its permissions are reset as it is freed.
	WARN_ON(in_interrupt());
	vfree(ptr);
}

static bool execmem_validate(const struct execmem_info *info)
{
	// Only the default range is checked, because the other types may be empty and are filled from
	// it afterwards.
	const struct execmem_range *r = &info->ranges[EXECMEM_DEFAULT];
	if (!r->alignment || !r->start || !r->end || !r->pgprot) {
		pr_crit("Invalid parameters for execmem allocator, module loading will fail");
		return false;
	}
	return true;
}

static void execmem_init_missing(struct execmem_info *info)
{
	const struct execmem_range *def = &info->ranges[EXECMEM_DEFAULT];
	for (int i = EXECMEM_DEFAULT + 1; i < EXECMEM_TYPE_MAX; i++) {
		struct execmem_range *r = &info->ranges[i];
		// A non-zero start means the architecture described this type itself, and its whole entry
		// is kept.
		if (r->start)
			continue;
		// Module data takes plain kernel protection instead of the default range's.
		r->pgprot = i == EXECMEM_MODULE_DATA ? PAGE_KERNEL : def->pgprot;
		r->alignment = def->alignment;
		r->start = def->start;
		r->end = def->end;
		r->flags = def->flags;
		r->fallback_start = def->fallback_start;
		r->fallback_end = def->fallback_end;
	}
}

void execmem_init(void)
{
	struct execmem_info *info = execmem_arch_setup();
	if (!info) {
		info = &default_execmem_info;
		// No fallback range here. The alignment is 1 because execmem_validate refuses zero.
		info->ranges[EXECMEM_DEFAULT] = {VMALLOC_START, VMALLOC_END, 0, 0, pgprot_kernel, 1, 0};
	}
	if (!execmem_validate(info))
		return;
	execmem_init_missing(info);
	execmem_info = info;
}

KERNEL_END
