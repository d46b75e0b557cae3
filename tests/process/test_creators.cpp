// The in-kernel creators on the hosted board: the first two processes the
// kernel creates get PID 1 and PID 2, run their functions as the records
// say, and release every count, id and object when they end.
#include <gtest/gtest.h>
#include <cstdio>
#include <atomic>
#include <chrono>
#include <thread>

#include "board/board.h"
#include "support/rcu.h"
#include "process/process_init.h"
#include "support/slab_hooks.h"
#include "morva/sched.h"
#include "morva/signal.h"
#include "morva/console.h"
#include "morva/sched/signal.h"
#include "morva/sched/task.h"
#include "morva/pid.h"
#include "morva/cred.h"
#include "morva/errno.h"
#include "morva/err.h"
#include "morva/init_task.h"
#include "morva/completion.h"
#include <cstring>

namespace {

using namespace kernel;

// Objects allocated before the hooks were registered are not in the count, so only the difference
// between two readings means something.
std::atomic<long> live_objects{0};
const morva_test::slab_hooks counting = {
	nullptr,
	[](kmem_cache *, const void *) { live_objects++; },
	[](kmem_cache *, const void *) { live_objects--; },
};

// Filled in by the new task and read by the test. The plain fields may be read only after ran is
// 1, or after the task has been reaped.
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
	// True only for a task that leads its group and has a signal record other than the boot
	// task's.
	s->own_group = me->group_leader == me && me->signal != &init_signals;
	// Stored last, so whoever sees 1 also sees the fields written above.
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
	// done and, with grace, its grace period over).
	void settle(int threads, bool grace = true)
	{
		// Polls for at least two seconds (10000 times 200 microseconds) before the check below
		// reports a count that never came down.
		for (int i = 0; i < 10000 && READ_ONCE(nr_threads) != threads; i++)
			std::this_thread::sleep_for(std::chrono::microseconds(200));
		ASSERT_EQ(READ_ONCE(nr_threads), threads);
		// Without grace the callbacks are left alone; the first test needs this because it settles
		// once before it has started RCU.
		if (!grace)
			return;
		long before;
		int rounds = 0;
		// A callback may queue another one, so a single barrier is not enough. The loop ends after
		// a round that found nothing queued both before and after its barrier, or after 1000
		// rounds.
		do {
			before = morva_test::rcu_callbacks_queued();
			std::this_thread::sleep_for(std::chrono::microseconds(500));
			morva_test::rcu_barrier();
		} while ((before || morva_test::rcu_callbacks_queued()) && ++rounds < 1000);
	}
};

// The first process stays for the whole program: an init that exits
// panics (see InitExitPanics).
int record_and_park(void *arg)
{
	record_self(arg);
	for (;;) {
		// The state is set before schedule so that the task really leaves the run queue.
		set_current_state(TASK_INTERRUPTIBLE);
		schedule();
		// A signal left pending would keep an interruptible sleep from blocking, and the loop
		// would spin.
		flush_signals(get_current());
	}
	return 0;
}

// A child whose exit signal is 0 stays a zombie until its parent reaps it.
pid_t reap(pid_t nr) { return (pid_t)kernel_wait4(nr, nullptr, WAIT_ALL, nullptr); }

// Relies on no process having been created earlier in the program. That is why the fixture calls
// process_init but not ensure_init_process, which would take PID 1 itself.
TEST_F(Creators, FirstProcessesArePid1And2AndReleaseEverything)
{
	int threads = nr_threads, procs = nr_processes();
	long nproc = get_rlimit_value(&init_ucounts, UCOUNT_RLIMIT_NPROC);
	unsigned long forks = total_forks;
	task_struct *me = get_current();

	seen init_like, kthreadd_like;
	pid_t first = user_mode_thread(record_and_park, &init_like, SHARE_FS);
	pid_t second = kernel_thread(record_self, &kthreadd_like, "kthreadd", SHARE_FS | SHARE_FILES);
	EXPECT_EQ(first, 1);
	EXPECT_EQ(second, 2);
	EXPECT_EQ(total_forks, forks + 2);

	// Both records live on this stack and are read below, so both tasks must have finished filling
	// them in.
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
	EXPECT_EQ(init_pid_ns.child_reaper, find_task_by_vpid(1)) << "PID 1 reaps the namespace's orphans";

	EXPECT_EQ(reap(2), 2);
	// One more than at the start, because PID 1 stays parked. No grace period is waited for, as
	// RCU is not running yet.
	settle(threads + 1, false);
	EXPECT_EQ(nr_processes(), procs + 1);
	EXPECT_EQ(get_rlimit_value(&init_ucounts, UCOUNT_RLIMIT_NPROC), nproc + 1) << "process count given back";
	EXPECT_NE(find_vpid(1), nullptr);
	EXPECT_EQ(find_vpid(2), nullptr);

	// RCU starts here, its kernel threads (kthreadd, "rcu_sched") staying.
	morva_test::rcu_start();
	// The kernel threads started with RCU stay, so the earlier counts no longer serve as a
	// baseline.
	threads = nr_threads;
	procs = nr_processes();
	settle(threads);

	// Steady state: once the per-CPU stack caches are warm, a creation and
	// its release leave no object behind.
	seen more[4];
	// Four tasks are created before the first is reaped, which fills the caches the measured
	// rounds then draw on.
	pid_t nrs[4];
	for (int i = 0; i < 4; i++)
		ASSERT_GT(nrs[i] = kernel_thread(record_self, &more[i], "worker", 0), 2);
	for (pid_t nr : nrs)
		EXPECT_EQ(reap(nr), nr);
	settle(threads);
	// Read only after settling, so that objects still waiting for a grace period are not taken for
	// part of the steady state.
	long live = live_objects.load();
	for (int round = 0; round < 3; round++) {
		seen s;
		pid_t nr = kernel_thread(record_self, &s, "worker", 0);
		ASSERT_GT(nr, 2);
		// Returns only once the task has ended, which also keeps s valid for as long as the task
		// uses it.
		EXPECT_EQ(reap(nr), nr);
		EXPECT_EQ(s.ran.load(), 1);
		settle(threads);
	}
	// At most, not equal: objects from before the rounds may be freed during them, which lowers
	// the count.
	EXPECT_LE(live_objects.load(), live) << "descriptor, records, credentials and pid all freed";
	EXPECT_EQ(nr_processes(), procs);
}

// The end of the namespace's first process is the end of the system.
TEST(InitExit, Panics)
{
	// In this style the child process runs the test program afresh for this one test, so PID 1 is
	// free again there whatever other tests have created.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_DEATH(
		{
			static console to_stderr{};
			strcpy(to_stderr.name, "stderr");
			to_stderr.write = [](console *, const char *s, unsigned n) { fwrite(s, 1, n, stderr); };
			to_stderr.flags = CON_ENABLED;
			to_stderr.index = -1;
			register_console(&to_stderr);
			board::machine machine;
			morva_test::process_init();
			pid_t nr = user_mode_thread([](void *) { return 0; }, nullptr, 0);
			if (nr == 1)
				kernel_wait4(nr, nullptr, WAIT_ALL, nullptr);
		},
		"Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000");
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
	// Passing init_struct_pid in place of nullptr keeps copy_process from taking a new number. The
	// task is built but never woken, so record_self does not run and the unset fn_data is not
	// used.
	task_struct *p = copy_process(&init_struct_pid, 0, 0, &args);
	ASSERT_FALSE(IS_ERR(p));
	EXPECT_EQ(p->pid, 0);
	EXPECT_EQ(p->thread_pid, &init_struct_pid);
	EXPECT_TRUE(p->flags & PF_KTHREAD);
	EXPECT_EQ(p->mm, nullptr);
	// The thread and process counts stay as they were because the task is not linked into a group,
	// while total_forks below still goes up by one.
	EXPECT_EQ(nr_threads, threads);
	EXPECT_EQ(nr_processes(), procs);
	EXPECT_EQ(init_pid_ns.pid_allocated, allocated) << "no number taken";
	EXPECT_EQ(total_forks, forks + 1);
	// One of the two references is for the task's visible life, the other for the scheduler;
	// together they account for the single reference in usage.
	EXPECT_EQ(refcount_read(&p->rcu_users), 2);
	EXPECT_EQ(refcount_read(&p->usage), 1);
	// The marker is in the lowest word of the stack, where a stack growing down would overwrite it
	// first.
	EXPECT_EQ(*static_cast<unsigned long *>(p->stack), (unsigned long)STACK_END_MAGIC);
	EXPECT_TRUE(hlist_unhashed(&p->pid_links[PIDTYPE_PID])) << "attached to nothing";
}

} // namespace

namespace {

using namespace kernel;

struct handlers_seen {
	std::atomic<int> ran{0};
	k_sigaction caught, ignored;
	bool own_table = false;
};

int look_at_handlers(void *arg)
{
	auto *h = static_cast<handlers_seen *>(arg);
	task_struct *me = get_current();
	// The table is indexed by signal number minus one, so entries 9 and 11 belong to signals 10
	// and 12.
	h->caught = me->sighand->action[9];
	h->ignored = me->sighand->action[11];
	h->own_table = me->sighand != &init_sighand;
	h->ran.store(1);
	return 0;
}

class CreatorsOnTheBoard : public ::testing::Test {
protected:
	board::machine machine;
	void SetUp() override
	{
		morva_test::process_init();
		// PID 1 must exist before a test creates anything: the children here return from their
		// functions, and a child that got PID 1 would panic the kernel by ending.
		morva_test::ensure_init_process();
	}
	pid_t create(u64 flags, int (*fn)(void *), void *arg)
	{
		// The exit signal stays 0, so a child made here sends no SIGCHLD and remains a zombie
		// until it is waited for.
		kernel_clone_args args = {};
		args.flags = flags | UNTRACED;
		args.kthread = 1;
		args.fn = fn;
		args.fn_data = arg;
		return kernel_clone(&args);
	}
};

TEST_F(CreatorsOnTheBoard, HandlerTableCopiedOrClearedToDefaults)
{
	// New tasks get their table from init_sighand, so the test plants its entries there and puts
	// the old ones back at the end.
	k_sigaction saved_caught = init_sighand.action[9], saved_ignored = init_sighand.action[11];
	init_sighand.action[9] = {reinterpret_cast<void *>(0x1234), 0x10000000, reinterpret_cast<void *>(0x5678), {{4, 0}}};
	// A handler value of 1 means ignore, which CLEAR_SIGHAND keeps, unlike the caught entry at
	// index 9.
	init_sighand.action[11] = {reinterpret_cast<void *>(1), 0x4, nullptr, {{8, 0}}};

	handlers_seen copied;
	ASSERT_GT(create(0, look_at_handlers, &copied), 0);
	// The child writes into a record on this stack, so the test may not move on before ran is set.
	board::wait_until([&] { return copied.ran.load() == 1; });
	EXPECT_TRUE(copied.own_table);
	EXPECT_EQ(copied.caught.handler, reinterpret_cast<void *>(0x1234)) << "copied as is";
	EXPECT_EQ(copied.caught.flags, 0x10000000u);

	handlers_seen cleared;
	ASSERT_GT(create(CLEAR_SIGHAND, look_at_handlers, &cleared), 0);
	board::wait_until([&] { return cleared.ran.load() == 1; });
	EXPECT_EQ(cleared.caught.handler, nullptr) << "a caught signal back to the default";
	EXPECT_EQ(cleared.caught.flags, 0u);
	EXPECT_EQ(cleared.caught.mask.sig[0], 0u);
	EXPECT_EQ(cleared.ignored.handler, reinterpret_cast<void *>(1)) << "an ignored one stays ignored";

	init_sighand.action[9] = saved_caught;
	init_sighand.action[11] = saved_ignored;
}

std::atomic<int> vfork_child_done{0};
int vfork_child(void *)
{
	// Runs while its creator waits.
	for (int i = 0; i < 100; i++)
		cond_resched();
	vfork_child_done.store(1);
	return 0;
}

TEST_F(CreatorsOnTheBoard, VforkCreatorWaitsUntilTheChildLetsGo)
{
	vfork_child_done = 0;
	// There is no wait after this call on purpose: create itself must block until the child has
	// ended, and the next line checks just that.
	ASSERT_GT(create(VFORK | SHARE_VM, vfork_child, nullptr), 0);
	EXPECT_EQ(vfork_child_done.load(), 1) << "the creator resumed only after the child was done";
}

} // namespace

namespace {

using namespace kernel;

struct group_seen {
	std::atomic<int> stage{0};
	completion thread_done;
	int leader_pid = 0, leader_tgid = 0, thread_pid = 0, thread_tgid = 0, thread_exit_signal = 0;
	bool same_leader = false, same_group = false, same_parent = false;
	int threads_in_group = 0;
	unsigned int sighand_users = 0;
	int __user *child_tid = nullptr;
	task_struct *leader = nullptr;
};

int group_thread(void *arg)
{
	auto *g = static_cast<group_seen *>(arg);
	task_struct *me = get_current();
	g->thread_pid = me->pid;
	g->thread_tgid = me->tgid;
	g->thread_exit_signal = me->exit_signal;
	// The leader stores its own pointer before it creates this thread, so it can be read here
	// without waiting.
	g->same_leader = me->group_leader == g->leader;
	g->same_group = me->signal == g->leader->signal;
	g->same_parent = me->real_parent == g->leader->real_parent;
	g->threads_in_group = me->signal->nr_threads;
	g->sighand_users = refcount_read(&me->sighand->count);
	g->child_tid = me->set_child_tid;
	// Comes last because it lets the leader go on and end, after which the leader's records could
	// no longer be compared.
	complete(&g->thread_done);
	return 0;
}

int group_leader_fn(void *arg)
{
	auto *g = static_cast<group_seen *>(arg);
	task_struct *me = get_current();
	g->leader = me;
	g->leader_pid = me->pid;
	g->leader_tgid = me->tgid;
	kernel_clone_args args = {};
	// THREAD is refused without SHARE_SIGHAND, and that without SHARE_VM, so the three go
	// together.
	args.flags = THREAD | SHARE_SIGHAND | SHARE_VM | CHILD_SETTID | UNTRACED;
	args.child_tid = reinterpret_cast<int __user *>(0x10040);
	args.kthread = 1;
	args.fn = group_thread;
	args.fn_data = g;
	// Waits only if the thread was created, as nothing else would complete thread_done. The wait
	// also keeps the leader alive while the thread counts, which is why it finds two threads and
	// two users of the table.
	if (kernel_clone(&args) > 0)
		wait_for_completion(&g->thread_done);
	g->stage.store(1);
	return 0;
}

TEST_F(CreatorsOnTheBoard, ThreadJoinsItsCreatorsGroup)
{
	group_seen g;
	init_completion(&g.thread_done);
	int threads = nr_threads;
	pid_t leader = create(0, group_leader_fn, &g);
	ASSERT_GT(leader, 0);
	board::wait_until([&] { return g.stage.load() == 1; });
	EXPECT_EQ(g.leader_tgid, g.leader_pid);
	EXPECT_NE(g.thread_pid, g.leader_pid);
	EXPECT_EQ(g.thread_tgid, g.leader_pid) << "a thread has its group's id";
	// A thread other than the leader has no exit signal of its own to send, which -1 marks.
	EXPECT_EQ(g.thread_exit_signal, -1);
	EXPECT_TRUE(g.same_leader);
	EXPECT_TRUE(g.same_group);
	EXPECT_TRUE(g.same_parent) << "a thread's parent is its creator's parent";
	EXPECT_EQ(g.threads_in_group, 2);
	EXPECT_EQ(g.sighand_users, 2u);
	EXPECT_EQ(g.child_tid, reinterpret_cast<int __user *>(0x10040));
	EXPECT_EQ(kernel_wait4(leader, nullptr, WAIT_ALL, nullptr), leader) << "the leader waits to be reaped";
	// The thread and the leader are released some time after they end, so the count is polled
	// before it is compared.
	for (int i = 0; i < 10000 && READ_ONCE(nr_threads) != threads; i++)
		std::this_thread::sleep_for(std::chrono::microseconds(200));
	EXPECT_EQ(nr_threads, threads);
}

TEST_F(CreatorsOnTheBoard, ParentSideIdIsStored)
{
	board::user_reset();
	board::user_map(0x10000, PAGE_SIZE, board::uprot::read_write);
	seen s;
	kernel_clone_args args = {};
	args.flags = PARENT_SETTID | UNTRACED;
	args.parent_tid = reinterpret_cast<int __user *>(0x10010);
	args.kthread = 1;
	args.fn = record_self;
	args.fn_data = &s;
	pid_t nr = kernel_clone(&args);
	ASSERT_GT(nr, 0);
	int stored = 0;
	// Read without waiting for the child: the id is already stored when kernel_clone returns.
	ASSERT_TRUE(board::user_peek(0x10010, &stored, sizeof stored));
	EXPECT_EQ(stored, nr);
	board::wait_until([&] { return s.ran.load() == 1; });

	// An unwritable address is ignored: the creation stands.
	board::user_reset();
	// A new record, because ran in the first one is already 1 and the wait below would end at
	// once. parent_tid still names the address that has just been unmapped.
	seen t;
	args.fn_data = &t;
	EXPECT_GT(kernel_clone(&args), 0);
	board::wait_until([&] { return t.ran.load() == 1; });
}

} // namespace
