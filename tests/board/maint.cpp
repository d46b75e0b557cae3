// Cache, TLB and branch-predictor maintenance reported by the kernel's
// hosted forms, kept per CPU.
#include "board/board.h"
#include "board/internal.h"
#include "asm/hosted_board.h"
#include <mutex>
#include <vector>

namespace board {
namespace {
std::mutex maint_lock;
std::vector<maint_record> maint_log[max_cpus];
// A long run (a program that never clears the record, a purge flushing a
// wide kernel range page by page) keeps only the newest operations.
constexpr size_t maint_log_max = size_t(1) << 20;
} // namespace

std::vector<maint_record> maint_ops(int cpu)
{
	std::lock_guard<std::mutex> g(maint_lock);
	return maint_log[cpu];
}

void maint_clear()
{
	std::lock_guard<std::mutex> g(maint_lock);
	for (auto &l : maint_log)
		l.clear();
}
} // namespace board

namespace kernel {
void hosted_mm_maint(hosted_mm_op op, unsigned long arg)
{
	int cpu = board::this_cpu();
	std::lock_guard<std::mutex> g(board::maint_lock);
	auto &log = board::maint_log[cpu];
	if (log.size() >= board::maint_log_max)
		log.erase(log.begin(), log.begin() + long(board::maint_log_max / 2));
	log.push_back({(unsigned)op, (board::u32)arg});
}
} // namespace kernel
