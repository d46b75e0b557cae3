// The allocation slow path: relaxed watermarks, reserves, reclaim and
// compaction attempts, bounded retries, and the failure report.
#include "internal.h"
#include "morva/printk.h"
#include "morva/panic.h"
#include "morva/sprintf.h"
#include "morva/sched.h"

// Takes over an allocation that needs more than the ordinary attempt: __alloc_pages_slowpath turns
// the gfp mask into alloc flags, tries the free lists, then loops through reserves, reclaim,
// compaction and a last OOM step. The alloc_context is shared and changed along the way, so a
// widened node mask stays in force for later passes. The two retry helpers keep their counters and
// compaction priority in the caller's locals, which bounds the loop for ordinary requests. A
// blocking __GFP_NOFAIL request loops until it gets a page; other failures end in a rate-limited
// report and nullptr.
KERNEL_BEGIN

#define MAX_RECLAIM_RETRIES 16
#define MAX_COMPACT_RETRIES 16

enum compact_priority {
	// Lower values mean heavier compaction. should_compact_retry escalates by subtracting one
	// until it reaches the MIN_ value for the order, so the numeric order matters.
	COMPACT_PRIO_SYNC_FULL,
	MIN_COMPACT_PRIORITY = COMPACT_PRIO_SYNC_FULL,
	COMPACT_PRIO_SYNC_LIGHT,
	MIN_COMPACT_COSTLY_PRIORITY = COMPACT_PRIO_SYNC_LIGHT,
	DEF_COMPACT_PRIORITY = COMPACT_PRIO_SYNC_LIGHT,
	COMPACT_PRIO_ASYNC,
	INIT_COMPACT_PRIORITY = COMPACT_PRIO_ASYNC
};

enum compact_result {
	COMPACT_NOT_SUITABLE_ZONE,
	COMPACT_SKIPPED,
	COMPACT_DEFERRED,
	COMPACT_NO_SUITABLE_PAGE,
	COMPACT_CONTINUE,
	COMPACT_COMPLETE,
	COMPACT_PARTIAL_SKIPPED,
	COMPACT_CONTENDED,
	COMPACT_SUCCESS,
};

// Reclaim, compaction and the OOM killer are later subsystems. Until they
// exist these report that they did nothing, so the rules below run with
// no progress from them.
static unsigned long try_to_free_pages_noop(struct zonelist *zonelist, int order, gfp_t gfp, void *nodemask)
{
	return 0;
}
static enum compact_result try_to_compact_pages_noop(gfp_t gfp, unsigned int order, unsigned int alloc_flags,
						     const struct alloc_context *ac, enum compact_priority prio,
						     struct page **capture)
{
	// This value makes __alloc_pages_direct_compact return before it counts a stall or searches
	// the free lists.
	return COMPACT_SKIPPED;
}
static bool compaction_zonelist_suitable_noop(struct alloc_context *ac, int order, int alloc_flags) { return false; }
static bool out_of_memory_noop(void) { return false; }
static unsigned long zone_reclaimable_pages_noop(struct zone *zone) { return 0; }

// No task carries reclaim or OOM-victim state yet.
static bool task_in_reclaim(void) { return false; }
static bool task_is_oom_victim(void) { return false; }

// Tests run from strongest to weakest: __GFP_NOMEMALLOC is checked first, so a mask that also
// carries __GFP_MEMALLOC still yields 0. A nonzero result replaces the caller's watermark flags.
static int __gfp_pfmemalloc_flags(gfp_t gfp_mask)
{
	if (unlikely(gfp_mask & __GFP_NOMEMALLOC))
		return 0;
	if (gfp_mask & __GFP_MEMALLOC)
		return ALLOC_NO_WATERMARKS;
	if (task_in_reclaim())
		return ALLOC_NO_WATERMARKS;
	if (task_is_oom_victim())
		return ALLOC_OOM;
	return 0;
}

bool gfp_pfmemalloc_allowed(gfp_t gfp_mask) { return !!__gfp_pfmemalloc_flags(gfp_mask); }

// Copies the __GFP_HIGH and __GFP_KSWAPD_RECLAIM bits straight across, so their values must match
// the ALLOC_ flags tested later. Example: order 2 with both bits set, but neither
// __GFP_DIRECT_RECLAIM nor __GFP_NOMEMALLOC, gains ALLOC_NON_BLOCK and ALLOC_HIGHATOMIC and loses
// ALLOC_CPUSET.
unsigned int gfp_to_alloc_flags(gfp_t gfp_mask, unsigned int order)
{
	unsigned int alloc_flags = ALLOC_WMARK_MIN | ALLOC_CPUSET;
	alloc_flags |= (gfp_mask & (__GFP_HIGH | __GFP_KSWAPD_RECLAIM));
	if (!(gfp_mask & __GFP_DIRECT_RECLAIM)) {
		if (!(gfp_mask & __GFP_NOMEMALLOC)) {
			alloc_flags |= ALLOC_NON_BLOCK;
			if (order > 0 && (alloc_flags & ALLOC_MIN_RESERVE))
				alloc_flags |= ALLOC_HIGHATOMIC;
		}
		if (alloc_flags & ALLOC_MIN_RESERVE)
			alloc_flags &= ~ALLOC_CPUSET;
	} else if (rt_task(current)) {
		// A real-time task that may block gets the reserve but, unlike the non-blocking case,
		// keeps ALLOC_CPUSET.
		alloc_flags |= ALLOC_MIN_RESERVE;
	}
	if (gfp_migratetype(gfp_mask) == MIGRATE_MOVABLE)
		alloc_flags |= ALLOC_CMA;
	return alloc_flags;
}
static_assert(__GFP_HIGH == ALLOC_MIN_RESERVE);

static void wake_all_kswapds(unsigned int order, gfp_t gfp_mask, const struct alloc_context *ac)
{
	struct zoneref *z;
	struct zone *zone;
	struct pglist_data *last_pgdat = nullptr;
	for_each_zone_zonelist_nodemask(zone, z, ac->zonelist, ac->highest_zoneidx, ac->nodemask)
	{
		if (!managed_zone(zone))
			continue;
		// Compares only with the last node woken, so zones of one node are collapsed only when
		// they are adjacent in the zonelist.
		if (last_pgdat == zone->zone_pgdat)
			continue;
		wakeup_kswapd_noop(zone, gfp_mask, (int)order, ac->highest_zoneidx);
		last_pgdat = zone->zone_pgdat;
	}
}

// Jiffies value before which reports are suppressed; 0 means nothing has been reported yet.
static unsigned long warn_alloc_resume;

void warn_alloc(gfp_t gfp_mask, void *nodemask, const char *fmt, ...)
{
	if ((gfp_mask & __GFP_NOWARN) || ((gfp_mask & __GFP_DMA) && !has_managed_dma()))
		return;
	// One report per ten seconds (1000 jiffies).
	if (warn_alloc_resume && (long)(jiffies - warn_alloc_resume) < 0)
		return;
	// The signed difference in the check above survives jiffies wrapping. A report at 5000 sets
	// 6000: at 5999 the difference is -1 and the report is dropped, at 6000 it is 0 and prints. A
	// sum that wraps to exactly 0 becomes 1, because 0 would read as never reported.
	warn_alloc_resume = jiffies + 1000;
	if (!warn_alloc_resume)
		warn_alloc_resume = 1;

	va_list args;
	va_start(args, fmt);
	struct va_format vaf = {fmt, &args};
	// Task names and node masks come later: the boot task, node 0.
	pr_warn("%s: %pV, mode:%#x(%pGg), nodemask=%s", "swapper", &vaf, gfp_mask, &gfp_mask,
		nodemask ? "0" : "(null)");
	// vaf holds a pointer to args, so the list must stay open until pr_warn has formatted it.
	va_end(args);
	pr_cont("\n");
	__show_mem(0, nullptr, gfp_zone(gfp_mask));
}

static struct page *__alloc_pages_direct_compact(gfp_t gfp_mask, unsigned int order, unsigned int alloc_flags,
						 const struct alloc_context *ac, enum compact_priority prio,
						 enum compact_result *compact_result)
{
	struct page *page = nullptr;
	// Order 0 returns without writing *compact_result, so the caller's earlier value stands and
	// must already be initialised.
	if (!order)
		return nullptr;
	*compact_result = try_to_compact_pages_noop(gfp_mask, order, alloc_flags, ac, prio, &page);
	if (*compact_result == COMPACT_SKIPPED)
		return nullptr;
	count_vm_event(COMPACTSTALL);
	// A page handed back through the capture pointer did not come through get_page_from_freelist,
	// so it is prepared here.
	if (page)
		prep_new_page(page, order, gfp_mask, alloc_flags);
	if (!page)
		page = get_page_from_freelist(gfp_mask, order, alloc_flags, ac);
	if (page) {
		page_zone(page)->compact_blockskip_flush = false;
		count_vm_event(COMPACTSUCCESS);
		return page;
	}
	count_vm_event(COMPACTFAIL);
	return nullptr;
}

static struct page *__alloc_pages_direct_reclaim(gfp_t gfp_mask, unsigned int order, unsigned int alloc_flags,
						 const struct alloc_context *ac, unsigned long *did_some_progress)
{
	struct page *page = nullptr;
	bool drained = false;
	*did_some_progress = try_to_free_pages_noop(ac->zonelist, (int)order, gfp_mask, ac->nodemask);
	if (unlikely(!(*did_some_progress)))
		return nullptr;
retry:
	page = get_page_from_freelist(gfp_mask, order, alloc_flags, ac);
	// The drained flag allows one extra search, after highatomic blocks are unreserved and the
	// lists drained; a second miss returns nullptr.
	if (!page && !drained) {
		unreserve_highatomic_pageblock(ac, false);
		drain_all_pages(nullptr);
		drained = true;
		goto retry;
	}
	return page;
}

// Decides whether another reclaim pass is worthwhile by asking if any zone would pass its min
// watermark with its free and reclaimable pages combined.
static bool should_reclaim_retry(gfp_t gfp_mask, unsigned int order, struct alloc_context *ac, int alloc_flags,
				 bool did_some_progress, int *no_progress_loops)
{
	struct zone *zone;
	struct zoneref *z;
	bool ret = false;

	// Progress resets the counter only up to the costly order; larger requests count every pass,
	// even productive ones. Passes 1 to 16 may retry, while the 17th skips the zone check.
	if (did_some_progress && order <= PAGE_ALLOC_COSTLY_ORDER)
		*no_progress_loops = 0;
	else
		(*no_progress_loops)++;
	if (*no_progress_loops > MAX_RECLAIM_RETRIES)
		goto out;

	for_each_zone_zonelist_nodemask(zone, z, ac->zonelist, ac->highest_zoneidx, ac->nodemask)
	{
		unsigned long min_wmark = min_wmark_pages(zone);
		unsigned long available = zone_reclaimable_pages_noop(zone);
		available += zone_page_state_snapshot(zone, NR_FREE_PAGES);
		if (__zone_watermark_ok(zone, order, min_wmark, ac->highest_zoneidx, (unsigned int)alloc_flags,
					(long)available)) {
			ret = true;
			break;
		}
	}
	if (ret) {
		if (need_resched())
			__cond_resched();
		return true;
	}
out:
	// Last resort before giving up: the caller retries if this call returns true. The counter is
	// not reset, so a later pass over the limit comes straight back here.
	return unreserve_highatomic_pageblock(ac, true);
}

static bool should_compact_retry(struct alloc_context *ac, unsigned int order, int alloc_flags,
				 enum compact_result compact_result, enum compact_priority *compact_priority,
				 int *compaction_retries)
{
	int max_retries = MAX_COMPACT_RETRIES;
	int min_priority;
	if (!order)
		return false;
	if (fatal_signal_pending(current))
		return false;
	if (compact_result == COMPACT_SKIPPED)
		return compaction_zonelist_suitable_noop(ac, (int)order, alloc_flags);
	if (order > PAGE_ALLOC_COSTLY_ORDER)
		max_retries /= 4;
	// Successful compaction that still gave no page is retried 16 times per priority, or 4 times
	// (16 / 4) above the costly order. The next success falls through to the priority step.
	if (compact_result == COMPACT_SUCCESS) {
		if (++(*compaction_retries) <= max_retries)
			return true;
	}
	min_priority = (order > PAGE_ALLOC_COSTLY_ORDER) ? MIN_COMPACT_COSTLY_PRIORITY : MIN_COMPACT_PRIORITY;
	// Moving to a heavier priority restarts the count. From SYNC_LIGHT (1), an order up to the
	// costly limit can step once to SYNC_FULL (0), but a costly one is already at its minimum.
	if (*compact_priority > min_priority) {
		*compact_priority = (enum compact_priority)(*compact_priority - 1);
		*compaction_retries = 0;
		return true;
	}
	return false;
}

static struct page *__alloc_pages_may_oom(gfp_t gfp_mask, unsigned int order, const struct alloc_context *ac,
					  unsigned long *did_some_progress)
{
	struct page *page;
	*did_some_progress = 0;
	// Searches against the high watermark, so this succeeds only if memory has recovered well past
	// the min level used earlier. Early returns below leave *did_some_progress at 0, which tells
	// the caller not to loop.
	page = get_page_from_freelist((gfp_mask | __GFP_HARDWALL) & ~__GFP_DIRECT_RECLAIM, order,
				      ALLOC_WMARK_HIGH | ALLOC_CPUSET, ac);
	if (page)
		return page;
	if (order > PAGE_ALLOC_COSTLY_ORDER)
		return nullptr;
	if (gfp_mask & (__GFP_RETRY_MAYFAIL | __GFP_THISNODE))
		return nullptr;
	if (ac->highest_zoneidx < ZONE_NORMAL)
		return nullptr;
	if (out_of_memory_noop() || (gfp_mask & __GFP_NOFAIL)) {
		*did_some_progress = 1;
		// __GFP_NOFAIL reports progress even without a kill, so the caller keeps looping. It
		// ignores watermarks, first within the cpuset and then outside it.
		if (gfp_mask & __GFP_NOFAIL) {
			page = get_page_from_freelist(gfp_mask, order, ALLOC_NO_WATERMARKS | ALLOC_CPUSET, ac);
			if (!page)
				page = get_page_from_freelist(gfp_mask, order, ALLOC_NO_WATERMARKS, ac);
		}
	}
	return page;
}

struct page *__alloc_pages_slowpath(gfp_t gfp_mask, unsigned int order, struct alloc_context *ac)
{
	bool can_direct_reclaim = gfp_mask & __GFP_DIRECT_RECLAIM;
	bool can_compact = gfp_mask & __GFP_IO;
	bool nofail = gfp_mask & __GFP_NOFAIL;
	const bool costly_order = order > PAGE_ALLOC_COSTLY_ORDER;
	struct page *page = nullptr;
	unsigned int alloc_flags;
	unsigned long did_some_progress;
	enum compact_priority compact_priority;
	enum compact_result compact_result;
	int compaction_retries;
	int no_progress_loops;
	int reserve_flags;

	if (nofail) {
		WARN_ON_ONCE(order > 1);
		WARN_ON_ONCE(!can_direct_reclaim);
		WARN_ON_ONCE(task_in_reclaim());
	}

	compaction_retries = 0;
	no_progress_loops = 0;
	compact_result = COMPACT_SKIPPED;
	compact_priority = DEF_COMPACT_PRIORITY;

	alloc_flags = gfp_to_alloc_flags(gfp_mask, order);
	ac->preferred_zoneref = first_zones_zonelist(ac->zonelist, ac->highest_zoneidx, ac->nodemask);
	if (!zonelist_zone(ac->preferred_zoneref))
		goto nopage;

	if (alloc_flags & ALLOC_KSWAPD)
		wake_all_kswapds(order, gfp_mask, ac);

	page = get_page_from_freelist(gfp_mask, order, alloc_flags, ac);
	if (page)
		return page;

	// Tries light compaction before any reclaim when contiguity is the likely problem. Requests
	// entitled to the reserves skip this and go on to use them.
	if (can_direct_reclaim && can_compact && (costly_order || (order > 0 && ac->migratetype != MIGRATE_MOVABLE)) &&
	    !gfp_pfmemalloc_allowed(gfp_mask)) {
		page = __alloc_pages_direct_compact(gfp_mask, order, alloc_flags, ac, INIT_COMPACT_PRIORITY,
						    &compact_result);
		if (page)
			return page;
		// A costly __GFP_NORETRY request quits at once if compaction did not really run; otherwise
		// it drops to async priority for its single pass.
		if (costly_order && (gfp_mask & __GFP_NORETRY)) {
			if (compact_result == COMPACT_SKIPPED || compact_result == COMPACT_DEFERRED)
				goto nopage;
			if (gfp_mask & __GFP_THISNODE)
				goto nopage;
			compact_priority = INIT_COMPACT_PRIORITY;
		}
	}

retry:
	if (alloc_flags & ALLOC_KSWAPD)
		wake_all_kswapds(order, gfp_mask, ac);

	// Reserve access rebuilds alloc_flags from scratch: only ALLOC_KSWAPD is carried over and
	// ALLOC_CMA is worked out again, so the cpuset limit goes away.
	reserve_flags = __gfp_pfmemalloc_flags(gfp_mask);
	if (reserve_flags)
		alloc_flags = (unsigned int)reserve_flags | (gfp_migratetype(gfp_mask) == MIGRATE_MOVABLE ? ALLOC_CMA : 0) |
			      (alloc_flags & ALLOC_KSWAPD);
	// Dropping the node mask changes which zones qualify, so the preferred zone must be looked up
	// again before the next search.
	if (!(alloc_flags & ALLOC_CPUSET) || reserve_flags) {
		ac->nodemask = nullptr;
		ac->preferred_zoneref = first_zones_zonelist(ac->zonelist, ac->highest_zoneidx, ac->nodemask);
	}

	page = get_page_from_freelist(gfp_mask, order, alloc_flags, ac);
	if (page)
		return page;

	if (!can_direct_reclaim)
		goto nopage;
	if (task_in_reclaim())
		goto nopage;

	page = __alloc_pages_direct_reclaim(gfp_mask, order, alloc_flags, ac, &did_some_progress);
	if (page)
		return page;

	page = __alloc_pages_direct_compact(gfp_mask, order, alloc_flags, ac, compact_priority, &compact_result);
	if (page)
		return page;

	if (gfp_mask & __GFP_NORETRY)
		goto nopage;
	// Costly orders may loop only with both __GFP_IO and __GFP_RETRY_MAYFAIL; the rest stop after
	// one reclaim and compaction pass.
	if (costly_order && (!can_compact || !(gfp_mask & __GFP_RETRY_MAYFAIL)))
		goto nopage;

	if (should_reclaim_retry(gfp_mask, order, ac, (int)alloc_flags, did_some_progress > 0, &no_progress_loops))
		goto retry;
	// Compaction is retried only if reclaim made progress in this pass.
	if (did_some_progress > 0 && can_compact &&
	    should_compact_retry(ac, order, (int)alloc_flags, compact_result, &compact_priority, &compaction_retries))
		goto retry;

	page = __alloc_pages_may_oom(gfp_mask, order, ac, &did_some_progress);
	if (page)
		return page;
	if (task_is_oom_victim() && ((alloc_flags & ALLOC_OOM) || (gfp_mask & __GFP_NOMEMALLOC)))
		goto nopage;
	// did_some_progress now holds the OOM step's answer, not reclaim's, and a nonzero value grants
	// a fresh set of no-progress passes.
	if (did_some_progress) {
		no_progress_loops = 0;
		goto retry;
	}

nopage:
	// A blocking __GFP_NOFAIL request never leaves through the failure report: it tries the min
	// reserve with and without the cpuset, yields if needed, and starts again. Without
	// __GFP_DIRECT_RECLAIM it can still get nullptr.
	if (nofail && can_direct_reclaim) {
		page = get_page_from_freelist(gfp_mask, order, ALLOC_MIN_RESERVE | ALLOC_CPUSET, ac);
		if (page)
			return page;
		page = get_page_from_freelist(gfp_mask, order, ALLOC_MIN_RESERVE, ac);
		if (page)
			return page;
		if (need_resched())
			__cond_resched();
		goto retry;
	}
	warn_alloc(gfp_mask, ac->nodemask, "page allocation failure: order:%u", order);
	return nullptr;
}

KERNEL_END
