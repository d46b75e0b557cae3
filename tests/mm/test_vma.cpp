// Area-tree editing on the real maple tree: lookups, merges of new and
// modified ranges (neighbours' flags, anon_vmas and close operations), the
// map-count limit, special mappings, and the per-area write locks with
// their sequence counter.
#include "mm_space.h"
#include <thread>
#include <atomic>

using namespace mmtest;

namespace {

class Vma : public Space {};

TEST_F(Vma, Lookups)
{
	ASSERT_EQ(fixed(0x100000, 4 * PG), 0x100000ul);
	ASSERT_EQ(fixed(0x200000, 2 * PG), 0x200000ul);
	k::mmap_read_guard g(&mm->mmap_lock);
	struct {
		unsigned long addr;
		unsigned long found;  // start of find_vma's result, 0: none
		unsigned long prev;   // start of find_vma_prev's prev, 0: none
	} cases[] = {
		{0x0, 0x100000, 0},
		{0x100000, 0x100000, 0},
		{0x103fff, 0x100000, 0},
		{0x104000, 0x200000, 0x100000},
		{0x201fff, 0x200000, 0x100000},
		{0x202000, 0, 0x200000},
	};
	for (auto &c : cases) {
		k::vm_area_struct *prev = nullptr, *v = k::find_vma(mm, c.addr);
		EXPECT_EQ(v ? v->vm_start : 0, c.found) << std::hex << c.addr;
		v = k::find_vma_prev(mm, c.addr, &prev);
		EXPECT_EQ(v ? v->vm_start : 0, c.found) << std::hex << c.addr;
		EXPECT_EQ(prev ? prev->vm_start : 0, c.prev) << std::hex << c.addr;
	}
	EXPECT_EQ(k::find_vma_intersection(mm, 0x104000, 0x200000), nullptr);
	EXPECT_EQ(k::find_vma_intersection(mm, 0x103000, 0x104000)->vm_start, 0x100000ul);
	EXPECT_EQ(k::find_vma_intersection(mm, 0x1ff000, 0x200001)->vm_start, 0x200000ul);
}

// New ranges join neighbours with equal flags and contiguous offsets.
TEST_F(Vma, NewRangesMerge)
{
	ASSERT_EQ(fixed(0x100000, 2 * PG), 0x100000ul);
	ASSERT_EQ(fixed(0x104000, 2 * PG), 0x104000ul);
	EXPECT_EQ(mm->map_count, 2);
	// The hole between them: both neighbours absorb it.
	ASSERT_EQ(fixed(0x102000, 2 * PG), 0x102000ul);
	EXPECT_EQ(mm->map_count, 1);
	EXPECT_EQ(areas(), (std::vector<area>{{0x100000, 0x106000, RW | k::VM_ACCOUNT}}));
	// Different protection: a neighbour, not a merge.
	ASSERT_EQ(fixed(0x106000, PG, k::PROT_READ), 0x106000ul);
	EXPECT_EQ(mm->map_count, 2);
	check_invariants();
	EXPECT_EQ(mm->total_vm, 7ul);
}

// mprotect-like changes of part or all of an area.
TEST_F(Vma, ModifyFlags)
{
	constexpr unsigned long RWN = RW | k::VM_NORESERVE, RO = RWN & ~k::VM_WRITE;
	struct {
		const char *name;
		unsigned long start, end;  // range changed to read-only, inside [0x100000, 0x106000) RW
		std::vector<area> want;
	} cases[] = {
		{"middle splits in three", 0x102000, 0x104000,
		 {{0x100000, 0x102000, RWN}, {0x102000, 0x104000, RO}, {0x104000, 0x106000, RWN}}},
		{"prefix", 0x100000, 0x102000, {{0x100000, 0x102000, RO}, {0x102000, 0x106000, RWN}}},
		{"suffix", 0x104000, 0x106000, {{0x100000, 0x104000, RWN}, {0x104000, 0x106000, RO}}},
		{"whole", 0x100000, 0x106000, {{0x100000, 0x106000, RO}}},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		TearDown();
		SetUp();
		ASSERT_EQ(map(0x100000, 6 * PG, k::PROT_READ | k::PROT_WRITE,
			      k::MAP_PRIVATE | k::MAP_ANONYMOUS | k::MAP_FIXED | k::MAP_NORESERVE),
			  0x100000ul);
		{
			k::mmap_write_guard g(&mm->mmap_lock);
			MA_STATE(vmi, &mm->mm_mt, c.start, c.start);
			k::vm_area_struct *prev, *vma = k::find_vma_prev(mm, c.start, &prev);
			if (vma->vm_start < c.start)
				prev = vma;
			k::vm_area_struct *r = k::vma_modify_flags(&vmi, prev, vma, c.start, c.end,
								   vma->vm_flags & ~k::VM_WRITE);
			ASSERT_FALSE(k::IS_ERR(r));
			ASSERT_EQ(r->vm_start, c.start);
			ASSERT_EQ(r->vm_end, c.end);
			r->vm_flags &= ~k::VM_WRITE;
		}
		EXPECT_EQ(areas(), c.want);
		// Changing it back merges everything again.
		{
			k::mmap_write_guard g(&mm->mmap_lock);
			MA_STATE(vmi, &mm->mm_mt, c.start, c.start);
			k::vm_area_struct *prev, *vma = k::find_vma_prev(mm, c.start, &prev);
			k::vm_area_struct *r = k::vma_modify_flags(&vmi, prev, vma, c.start, c.end, RW | k::VM_NORESERVE);
			ASSERT_FALSE(k::IS_ERR(r));
			r->vm_flags = RW | k::VM_NORESERVE;
		}
		auto a = areas();
		ASSERT_EQ(a.size(), 1u);
		EXPECT_EQ(a[0].start, 0x100000ul);
		EXPECT_EQ(a[0].end, 0x106000ul);
		check_invariants();
	}
}

// Part of an area changed to its neighbour's flags moves into that
// neighbour: the area shrinks, the neighbour grows (from either side).
TEST_F(Vma, ModifyMovesPartIntoNeighbour)
{
	constexpr unsigned long RWN = RW | k::VM_NORESERVE, RO = RWN & ~k::VM_WRITE;
	unsigned long nr = k::MAP_PRIVATE | k::MAP_ANONYMOUS | k::MAP_FIXED | k::MAP_NORESERVE;
	ASSERT_EQ(map(0x100000, 4 * PG, k::PROT_READ, nr), 0x100000ul);
	ASSERT_EQ(map(0x104000, 2 * PG, k::PROT_READ | k::PROT_WRITE, nr), 0x104000ul);
	auto modify = [&](unsigned long start, unsigned long end, unsigned long flags) {
		k::mmap_write_guard g(&mm->mmap_lock);
		MA_STATE(vmi, &mm->mm_mt, start, start);
		k::vm_area_struct *prev, *vma = k::find_vma_prev(mm, start, &prev);
		if (vma->vm_start < start)
			prev = vma;
		k::vm_area_struct *r = k::vma_modify_flags(&vmi, prev, vma, start, end, flags);
		EXPECT_FALSE(k::IS_ERR(r));
		return r;
	};
	// The tail of the read-only area joins the writable one after it.
	k::vm_area_struct *next = vma_at(0x104000);
	EXPECT_EQ(modify(0x102000, 0x104000, RWN), next);
	EXPECT_EQ(areas(), (std::vector<area>{{0x100000, 0x102000, RO}, {0x102000, 0x106000, RWN}}));
	EXPECT_EQ(next->vm_pgoff, 0x102ul);
	// The head of the writable area joins the read-only one before it.
	k::vm_area_struct *prev = vma_at(0x100000);
	EXPECT_EQ(modify(0x102000, 0x103000, RO), prev);
	EXPECT_EQ(areas(), (std::vector<area>{{0x100000, 0x103000, RO}, {0x103000, 0x106000, RWN}}));
	EXPECT_EQ(vma_at(0x103000)->vm_pgoff, 0x103ul);
	// (The page counts by mapping class are the caller's to move, as
	// mprotect does; the tree and the map count are this code's.)
	EXPECT_EQ(mm->map_count, 2);
}

int closes;
void count_close(k::vm_area_struct *) { closes++; }
const k::vm_operations_struct closing_ops = {.close = count_close};

// A neighbour with a close operation is never removed by a merge, so only
// the previous area absorbs the range; different anon_vmas never merge.
TEST_F(Vma, MergeBlockers)
{
	unsigned long nr = k::MAP_PRIVATE | k::MAP_ANONYMOUS | k::MAP_FIXED | k::MAP_NORESERVE;
	ASSERT_EQ(map(0x100000, 2 * PG, k::PROT_READ | k::PROT_WRITE, nr), 0x100000ul);
	ASSERT_EQ(map(0x102000, 2 * PG, k::PROT_READ, nr), 0x102000ul);
	ASSERT_EQ(map(0x104000, 2 * PG, k::PROT_READ | k::PROT_WRITE, nr), 0x104000ul);
	k::vm_area_struct *next = vma_at(0x104000);
	next->vm_ops = &closing_ops;
	closes = 0;
	{
		k::mmap_write_guard g(&mm->mmap_lock);
		MA_STATE(vmi, &mm->mm_mt, 0x102000, 0x102000);
		k::vm_area_struct *vma = k::vma_lookup(mm, 0x102000), *prev = k::vma_lookup(mm, 0x100000);
		k::vm_area_struct *r = k::vma_modify_flags(&vmi, prev, vma, 0x102000, 0x104000, prev->vm_flags);
		ASSERT_FALSE(k::IS_ERR(r));
		EXPECT_EQ(r, prev);
	}
	EXPECT_EQ(areas(), (std::vector<area>{{0x100000, 0x104000, RW | k::VM_NORESERVE},
					      {0x104000, 0x106000, RW | k::VM_NORESERVE}}));
	EXPECT_EQ(closes, 0);
	next->vm_ops = nullptr;

	// Two areas with different anon_vmas stay apart.
	TearDown();
	SetUp();
	ASSERT_EQ(map(0x100000, 2 * PG, k::PROT_READ | k::PROT_WRITE, nr), 0x100000ul);
	k::vm_area_struct *a = vma_at(0x100000);
	int fake_anon_a, fake_anon_b;
	a->anon_vma = reinterpret_cast<k::anon_vma *>(&fake_anon_a);
	ASSERT_EQ(map(0x104000, 2 * PG, k::PROT_READ | k::PROT_WRITE, nr), 0x104000ul);
	vma_at(0x104000)->anon_vma = reinterpret_cast<k::anon_vma *>(&fake_anon_b);
	{
		k::mmap_write_guard g(&mm->mmap_lock);
		MA_STATE(vmi, &mm->mm_mt, 0x102000, 0x102000);
		struct k::vma_merge_struct vmg = k::vmg_new_range(mm, &vmi, 0x102000, 0x104000, a->vm_flags, 0x102);
		vmg.prev = a;
		vmg.next = k::vma_lookup(mm, 0x104000);
		vmg.anon_vma = a->anon_vma;
		// Left merge only: the anon_vmas of prev and next differ.
		k::vm_area_struct *m = k::vma_merge_new_range(&vmg);
		EXPECT_EQ(m, a);
		EXPECT_EQ(a->vm_end, 0x104000ul);
	}
	EXPECT_EQ(mm->map_count, 2);
	for (unsigned long at : {0x100000ul, 0x104000ul})
		vma_at(at)->anon_vma = nullptr;
}

// Unmapping the middle of an area adds one: refused at the map-count limit;
// a prefix or suffix is not.
TEST_F(Vma, MapCountLimit)
{
	int saved = k::sysctl_max_map_count;
	ASSERT_EQ(fixed(0x100000, 8 * PG), 0x100000ul);
	ASSERT_EQ(fixed(0x200000, 8 * PG, k::PROT_READ), 0x200000ul);
	k::sysctl_max_map_count = mm->map_count;
	auto before = areas();
	EXPECT_EQ(k::vm_munmap(0x102000, PG), -ENOMEM);
	EXPECT_EQ(areas(), before);
	EXPECT_EQ(k::vm_munmap(0x100000, PG), 0);
	EXPECT_EQ(k::vm_munmap(0x107000, PG), 0);
	EXPECT_EQ(mm->map_count, 2);
	{
		k::mmap_write_guard g(&mm->mmap_lock);
		MA_STATE(vmi, &mm->mm_mt, 0, 0);
		EXPECT_EQ(k::split_vma(&vmi, k::vma_lookup(mm, 0x103000), 0x103000, 1), -ENOMEM);
	}
	k::sysctl_max_map_count = saved;
	check_invariants();
}

TEST_F(Vma, MunmapRanges)
{
	ASSERT_EQ(fixed(0x100000, 4 * PG), 0x100000ul);
	ASSERT_EQ(fixed(0x104000, 4 * PG, k::PROT_READ), 0x104000ul);
	ASSERT_EQ(fixed(0x10a000, 2 * PG), 0x10a000ul);
	struct {
		unsigned long start, len;
		int ret;
	} errors[] = {
		{0x100001, PG, -EINVAL},
		{0xbf000000 + PG, PG, -EINVAL},
		{0x100000, 0, -EINVAL},
		{0x100000, 0xbf000000, -EINVAL},
		{0x50000000, PG, 0},  // nothing there
	};
	for (auto &e : errors)
		EXPECT_EQ(k::vm_munmap(e.start, e.len), e.ret) << std::hex << e.start;
	// Across two areas and a hole.
	EXPECT_EQ(k::vm_munmap(0x102000, 0xa000), 0);
	EXPECT_EQ(areas(), (std::vector<area>{{0x100000, 0x102000, RW | k::VM_ACCOUNT}}));
	check_invariants();
	EXPECT_EQ(k::sys_munmap(0x100000, 2 * PG), 0);
	EXPECT_EQ(mm->map_count, 0);
	EXPECT_EQ(mm->total_vm, 0ul);
}

k::page *special_pages[3];
int special_closes;
const k::vm_special_mapping sigpage = {
	.name = "[sigpage]",
	.pages = special_pages,
	.close = [](const k::vm_special_mapping *, k::vm_area_struct *) { special_closes++; },
};

TEST_F(Vma, SpecialMappings)
{
	special_closes = 0;
	k::vm_area_struct *v;
	{
		k::mmap_write_guard g(&mm->mmap_lock);
		v = k::_install_special_mapping(mm, 0x300000, 2 * PG, k::VM_READ | k::VM_EXEC | k::VM_MAYREAD, &sigpage);
		ASSERT_FALSE(k::IS_ERR(v));
		EXPECT_TRUE(k::vma_is_special_mapping(v, &sigpage));
		EXPECT_TRUE(v->vm_flags & k::VM_DONTEXPAND);
		EXPECT_STREQ(v->vm_ops->name(v), "[sigpage]");
		// Overlapping another special mapping fails.
		EXPECT_EQ(k::_install_special_mapping(mm, 0x301000, PG, k::VM_READ, &sigpage), k::ERR_PTR(-ENOMEM));
	}
	// Its middle cannot be unmapped; a neighbour with equal flags is not merged.
	EXPECT_EQ(k::vm_munmap(0x301000, 0), -EINVAL);
	EXPECT_EQ(k::vm_munmap(0x300000, PG), -EINVAL);
	ASSERT_EQ(map(0x302000, PG, k::PROT_READ | k::PROT_EXEC, k::MAP_PRIVATE | k::MAP_ANONYMOUS | k::MAP_FIXED),
		  0x302000ul);
	EXPECT_EQ(mm->map_count, 2);
	// The fault callback hands out the pages by offset; past the array a bus error.
	special_pages[0] = k::alloc_page(GFP_KERNEL);
	special_pages[1] = nullptr;
	k::vm_fault vmf = {};
	vmf.vma = v;
	EXPECT_EQ(v->vm_ops->fault(&vmf), 0u);
	EXPECT_EQ(vmf.page, special_pages[0]);
	k::put_page(vmf.page);
	vmf = {};
	vmf.vma = v;
	vmf.pgoff = 1;
	EXPECT_EQ(v->vm_ops->fault(&vmf), k::VM_FAULT_SIGBUS);
	k::__free_page(special_pages[0]);
	EXPECT_EQ(k::vm_munmap(0x300000, 2 * PG), 0);
	EXPECT_EQ(special_closes, 1);
	check_invariants();
}

// ---------------------------------------------------------------------------
// Area locks.

TEST_F(Vma, WriteLockOncePerPeriod)
{
	ASSERT_EQ(fixed(0x100000, PG), 0x100000ul);
	k::vm_area_struct *v = vma_at(0x100000);
	k::mmap_write_lock(mm);
	EXPECT_EQ(mm->mm_lock_seq & 1, 1u);
	k::vma_start_write(v);
	EXPECT_TRUE(k::vma_is_write_locked(v));
	// A reader holding the area's lock record does not stop a second
	// write lock in the same period: it takes the record only once.
	ASSERT_TRUE(k::down_read_trylock(&v->vm_lock->lock));
	k::vma_start_write(v);
	k::up_read(&v->vm_lock->lock);
	EXPECT_FALSE(k::vma_start_read(v));
	k::mmap_write_unlock(mm);
	EXPECT_EQ(mm->mm_lock_seq & 1, 0u);
	EXPECT_FALSE(k::vma_is_write_locked(v));
	ASSERT_TRUE(k::vma_start_read(v));
	k::vma_end_read(v);
}

TEST_F(Vma, SequenceWrap)
{
	ASSERT_EQ(fixed(0x100000, PG), 0x100000ul);
	ASSERT_EQ(fixed(0x200000, PG), 0x200000ul);
	k::vm_area_struct *a = vma_at(0x100000), *b = vma_at(0x200000);
	mm->mm_lock_seq = 0xfffffffe;
	k::mmap_write_lock(mm);
	EXPECT_EQ(mm->mm_lock_seq, 0xffffffffu);
	k::vma_start_write(a);
	EXPECT_EQ(a->vm_lock_seq, -1);
	k::mmap_write_unlock(mm);
	// The counter wrapped to 0 at the release: every area reads as unlocked.
	EXPECT_EQ(mm->mm_lock_seq, 0u);
	EXPECT_EQ(a->vm_lock_seq, 0);
	EXPECT_EQ(b->vm_lock_seq, 0);
	k::mmap_write_lock(mm);
	EXPECT_FALSE(k::vma_is_write_locked(a));
	k::vma_start_write(a);
	EXPECT_EQ(a->vm_lock_seq, 1);
	k::mmap_write_unlock(mm);
	ASSERT_TRUE(k::vma_start_read(a));
	k::vma_end_read(a);
}

std::vector<std::string> lock_events;
void record_lock_event(k::mm_struct *, const char *path, k::mmap_lock_event ev, bool write, bool success)
{
	const char *kind = ev == k::mmap_lock_event::start_locking ? "start" :
			   ev == k::mmap_lock_event::released	    ? "released" :
			   success				    ? "acquired" :
								      "failed";
	lock_events.push_back(std::string(write ? "w " : "r ") + kind + " [" + path + "]");
}

TEST_F(Vma, LockEvents)
{
	lock_events.clear();
	k::mmap_lock_set_probe(record_lock_event);
	k::mmap_read_lock(mm);
	k::mmap_read_unlock(mm);
	k::mmap_write_lock(mm);
	k::mmap_write_downgrade(mm);
	k::mmap_read_unlock(mm);
	k::mmap_lock_set_probe(nullptr);
	// No registration: the memory-group path is empty.
	EXPECT_EQ(lock_events, (std::vector<std::string>{"r start []", "r acquired []", "r released []", "w start []",
							 "w acquired []", "r acquired []", "r released []"}));
	EXPECT_EQ(k::trace_mmap_lock_reg(), 0);
	k::trace_mmap_lock_unreg();
}

} // namespace
