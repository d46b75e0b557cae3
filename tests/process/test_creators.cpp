// The in-kernel creators on the hosted board: the first two processes the
// kernel creates get PID 1 and PID 2, run their functions as the records
// say, and release every count, id and object when they end.
#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <thread>

#include "board/board.h"
#include "fakes/rcu_fake.h"
#include "process/process_init.h"
#include "support/slab_hooks.h"
#include "morva/sched.h"
#include "morva/sched/signal.h"
#include "morva/sched/task.h"
#include "morva/pid.h"
#include "morva/cred.h"
#include "morva/errno.h"
#include "morva/err.h"
#include "morva/init_task.h"
#include <cstring>

namespace {

using namespace kernel;

std::atomic<long> live_objects{0};
const morva_test::slab_hooks counting = {
	nullptr,
	[](kmem_cache *, const void *) { live_objects++; },
	[](kmem_cache *, const void *) { live_objects--; },
};

struct seen {
	std::atomic<int> ran{0};
	int pid = -1, tgid = -1;
	unsigned int flags = 0;
	char comm[TASK_COMM_LEN] = {};
	task_struct *parent = nullptr;
	bool own_group = false;
};

int record_self(void *arg)
{
	seen *s = static_cast<seen *>(arg);
	task_struct *me = get_current();
	s->pid = me->pid;
	s->tgid = me->tgid;
	s->flags = me->flags;
	std::memcpy(s->comm, me->comm, sizeof s->comm);
	s->parent = me->real_parent;
	s->own_group = me->group_leader == me && me->signal != &init_signals;
	s->ran.store(1);
	return 0;
}

class Creators : public ::testing::Test {
protected:
	board::machine machine;
	void SetUp() override
	{
		morva_test::process_init();
		morva_test::register_slab_hooks(&counting);
	}
	// Waits until every ended task has been released (its last switch
	// done and its grace period over).
	void settle(int threads)
	{
		for (int i = 0; i < 10000 && READ_ONCE(nr_threads) != threads; i++)
			std::this_thread::sleep_for(std::chrono::microseconds(200));
		ASSERT_EQ(READ_ONCE(nr_threads), threads);
		long before;
		int rounds = 0;
		do {
			before = fakes::rcu_pending();
			std::this_thread::sleep_for(std::chrono::microseconds(500));
			fakes::rcu_grace_period();
		} while ((before || fakes::rcu_pending()) && ++rounds < 1000);
	}
};

TEST_F(Creators, FirstProcessesArePid1And2AndReleaseEverything)
{
	int threads = nr_threads, procs = nr_processes();
	long nproc = get_rlimit_value(&init_ucounts, UCOUNT_RLIMIT_NPROC);
	unsigned long forks = total_forks;
	task_struct *me = get_current();

	seen init_like, kthreadd_like;
	pid_t first = user_mode_thread(record_self, &init_like, SHARE_FS);
	pid_t second = kernel_thread(record_self, &kthreadd_like, "kthreadd", SHARE_FS | SHARE_FILES);
	EXPECT_EQ(first, 1);
	EXPECT_EQ(second, 2);
	EXPECT_EQ(total_forks, forks + 2);

	board::wait_until([&] { return init_like.ran.load() && kthreadd_like.ran.load(); });
	EXPECT_EQ(init_like.pid, 1);
	EXPECT_EQ(init_like.tgid, 1) << "a process leads its own group";
	EXPECT_TRUE(init_like.own_group);
	EXPECT_EQ(init_like.parent, me);
	EXPECT_FALSE(init_like.flags & PF_KTHREAD) << "a user-mode thread execs later";
	EXPECT_TRUE(init_like.flags & PF_FORKNOEXEC);
	EXPECT_EQ(kthreadd_like.pid, 2);
	EXPECT_TRUE(kthreadd_like.flags & PF_KTHREAD);
	EXPECT_STREQ(kthreadd_like.comm, "kthreadd");

	settle(threads);
	EXPECT_EQ(nr_processes(), procs);
	EXPECT_EQ(get_rlimit_value(&init_ucounts, UCOUNT_RLIMIT_NPROC), nproc) << "process count given back";
	EXPECT_EQ(find_vpid(1), nullptr);
	EXPECT_EQ(find_vpid(2), nullptr);

	// With PID 1, the namespace's init, gone the namespace takes no new
	// processes: creation fails as out of memory, undoing every step.
	long live_before_fail = live_objects.load();
	seen refused;
	EXPECT_EQ(kernel_thread(record_self, &refused, "late", 0), -ENOMEM);
	settle(threads);
	EXPECT_EQ(refused.ran.load(), 0);
	EXPECT_LE(live_objects.load(), live_before_fail);
	EXPECT_EQ(get_rlimit_value(&init_ucounts, UCOUNT_RLIMIT_NPROC), nproc);

	// A fresh start of the namespace, as if booted again, with one number
	// counted for an init that stays.
	init_pid_ns.pid_allocated = PIDNS_ADDING | 1;
	init_pid_ns.child_reaper = &init_task;

	// Steady state: once the per-CPU stack caches are warm, a creation and
	// its release leave no object behind.
	seen more[4];
	for (auto &s : more)
		ASSERT_GT(kernel_thread(record_self, &s, "worker", 0), 2);
	board::wait_until([&] {
		for (auto &s : more)
			if (!s.ran.load())
				return false;
		return true;
	});
	settle(threads);
	long live = live_objects.load();
	for (int round = 0; round < 3; round++) {
		seen s;
		ASSERT_GT(kernel_thread(record_self, &s, "worker", 0), 2);
		board::wait_until([&] { return s.ran.load() == 1; });
		settle(threads);
	}
	EXPECT_LE(live_objects.load(), live) << "descriptor, records, credentials and pid all freed";
	EXPECT_EQ(nr_processes(), procs);
}

} // namespace

namespace {

using namespace kernel;

// An idle task: built like a kernel thread but with no id of its own and
// not linked anywhere; only the creation count sees it.
TEST(IdleTasks, NoIdNoLinksCounted)
{
	board::machine machine;
	morva_test::process_init();
	int threads = nr_threads, procs = nr_processes();
	unsigned long forks = total_forks;
	unsigned int allocated = init_pid_ns.pid_allocated;
	kernel_clone_args args = {};
	args.flags = SHARE_VM;
	args.kthread = 1;
	args.idle = 1;
	args.fn = record_self;
	task_struct *p = copy_process(&init_struct_pid, 0, 0, &args);
	ASSERT_FALSE(IS_ERR(p));
	EXPECT_EQ(p->pid, 0);
	EXPECT_EQ(p->thread_pid, &init_struct_pid);
	EXPECT_TRUE(p->flags & PF_KTHREAD);
	EXPECT_EQ(p->mm, nullptr);
	EXPECT_EQ(nr_threads, threads);
	EXPECT_EQ(nr_processes(), procs);
	EXPECT_EQ(init_pid_ns.pid_allocated, allocated) << "no number taken";
	EXPECT_EQ(total_forks, forks + 1);
	EXPECT_EQ(refcount_read(&p->rcu_users), 2);
	EXPECT_EQ(refcount_read(&p->usage), 1);
	EXPECT_EQ(*static_cast<unsigned long *>(p->stack), (unsigned long)STACK_END_MAGIC);
	EXPECT_TRUE(hlist_unhashed(&p->pid_links[PIDTYPE_PID])) << "attached to nothing";
}

} // namespace
