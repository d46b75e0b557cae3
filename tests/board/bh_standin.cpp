// Bottom-half count stand-in (test tree only, goes when the softirq code
// lands): one counter per board context, raised and dropped by the
// bottom-half lock forms.
#include "board/board.h"

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>

namespace board {
namespace {
std::mutex bh_lock;
std::map<const task *, unsigned int> bh_counts;
} // namespace

unsigned int sched_bh_count()
{
	std::lock_guard<std::mutex> g(bh_lock);
	return bh_counts[current_task()];
}

} // namespace board

namespace kernel {

void __local_bh_disable_ip(unsigned long ip, unsigned int cnt)
{
	std::lock_guard<std::mutex> g(board::bh_lock);
	board::bh_counts[board::current_task()] += cnt;
}

void __local_bh_enable_ip(unsigned long ip, unsigned int cnt)
{
	std::lock_guard<std::mutex> g(board::bh_lock);
	unsigned int &c = board::bh_counts[board::current_task()];
	if (c < cnt)
		std::abort(); // unbalanced enable
	c -= cnt;
}

} // namespace kernel
