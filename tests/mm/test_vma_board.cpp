// Area read locks on the hosted board: three CPUs take areas through the
// lockless read protocol while a writer on a fourth write-locks and edits
// them; a reader never sees an area mid-edit, including across the wrap
// of the sequence counter.
#include "mm_space.h"
#include <atomic>
#include "locking/lock_helpers.h"
#include "morva/rcupdate.h"

using namespace mmtest;
using namespace locktest;

namespace {

class VmaBoard : public Space {
protected:
	board::machine machine;
};

TEST_F(VmaBoard, ReadersNeverSeeAHalfEditedArea)
{
	constexpr int nr_areas = 8, edits = 20000;
	for (int i = 0; i < nr_areas; i++)
		ASSERT_EQ(fixed(0x100000 + (unsigned long)i * 0x10000, 4 * PG), 0x100000ul + (unsigned long)i * 0x10000);
	// Start just below the wrap: it happens during the run.
	mm->mm_lock_seq = 0xffffff00u;
	std::atomic<bool> stop{false}, broken{false};
	std::atomic<long> reads{0}, refused{0};
	spawned readers[3], writer;
	for (int cpu = 1; cpu < 4; cpu++) {
		spawn(readers[cpu - 1], cpu, [&, cpu] {
			unsigned long n = (unsigned long)cpu;
			while (!stop.load(std::memory_order_relaxed)) {
				unsigned long addr = 0x100000 + (n++ % nr_areas) * 0x10000 + PG;
				k::vm_area_struct *vma;
				{
					k::rcu_read_guard rcu;
					vma = static_cast<k::vm_area_struct *>(k::mtree_load(&mm->mm_mt, addr));
					if (!vma || !k::vma_start_read(vma)) {
						refused++;
						continue;
					}
				}
				// Held for reading: the writer cannot be inside its edit.
				if (vma->vm_private_data || vma->vm_start > addr || vma->vm_end <= addr)
					broken = true;
				reads++;
				k::vma_end_read(vma);
			}
		});
	}
	spawn(writer, 0, [&] {
		for (int i = 0; i < edits; i++) {
			k::mmap_write_lock(mm);
			k::vm_area_struct *vma = k::vma_lookup(mm, 0x100000 + (unsigned long)(i % nr_areas) * 0x10000);
			k::vma_start_write(vma);
			// A two-step change readers must not see halfway.
			k::WRITE_ONCE(vma->vm_private_data, (void *)1);
			k::WRITE_ONCE(vma->vm_end, vma->vm_start + PG);
			k::WRITE_ONCE(vma->vm_end, vma->vm_start + 4 * PG);
			k::WRITE_ONCE(vma->vm_private_data, nullptr);
			k::mmap_write_unlock(mm);
		}
		stop = true;
	});
	join(writer);
	for (auto &r : readers)
		join(r);
	EXPECT_FALSE(broken.load());
	EXPECT_GT(reads.load(), 0);
	// The counter wrapped (2 steps per edit), and every area reads unlocked.
	EXPECT_LT(mm->mm_lock_seq, 0xffffff00u);
	EXPECT_EQ(mm->mm_lock_seq & 1, 0u);
	for (int i = 0; i < nr_areas; i++) {
		k::vm_area_struct *vma = vma_at(0x100000 + (unsigned long)i * 0x10000);
		EXPECT_FALSE(k::rwsem_is_locked(&vma->vm_lock->lock));
		ASSERT_TRUE(k::vma_start_read(vma));
		k::vma_end_read(vma);
	}
}

} // namespace
