// Failure injection into process creation on the hosted board: every
// allocation copy_process makes is failed in turn, and a fatal signal and
// the thread and process limits stop a creation; each failure returns its
// error and undoes every step, leaving no thread, process count, pid,
// credential or slab object behind.
#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "board/board.h"
#include "support/rcu.h"
#include "process/process_init.h"
#include "support/slab_hooks.h"
#include "morva/capability.h"
#include "morva/completion.h"
#include "morva/cred.h"
#include "morva/errno.h"
#include "morva/pid.h"
#include "morva/sched.h"
#include "morva/sched/signal.h"
#include "morva/sched/task.h"
#include "morva/security.h"
#include "morva/slab_types.h"

namespace {
std::atomic<int> audit_error{0}, semundo_error{0};
} // namespace

namespace kernel {
// The audit and System V hooks, failing on request.
int audit_alloc(struct task_struct *tsk) { return audit_error.load(); }
int copy_semundo(u64 clone_flags, struct task_struct *tsk) { return semundo_error.load(); }
} // namespace kernel

namespace {

using namespace kernel;

std::atomic<bool> counting{false};
std::atomic<long> live{0};
std::atomic<int> seen_allocs{0};
std::atomic<int> fail_at{-1};
std::atomic<bool> kill_on_pid{false};
kernel::task_struct *creator = nullptr;

const char *failed_cache = nullptr;

bool should_fail(struct kernel::kmem_cache *cache, size_t)
{
	if (!counting.load() || kernel::get_current() != creator)
		return false;
	if (seen_allocs.fetch_add(1) != fail_at.load())
		return false;
	failed_cache = cache ? cache->name : "kmalloc";
	return true;
}

void allocated(struct kernel::kmem_cache *cache, const void *)
{
	live++;
	// A SIGKILL arrives while the fork is under way.
	if (kill_on_pid.load() && cache && !std::strcmp(cache->name, "pid") && kernel::get_current() == creator) {
		__atomic_fetch_or(&creator->pending.signal.sig[0], 1ul << (SIGKILL - 1), __ATOMIC_SEQ_CST);
		set_tsk_thread_flag(creator, TIF_SIGPENDING);
	}
}

const morva_test::slab_hooks hooks = {should_fail, allocated, [](struct kernel::kmem_cache *, const void *) { live--; }};

std::atomic<int> ran{0};
int body(void *) { ran++; return 0; }

kernel::completion hold;
int held(void *)
{
	ran++;
	wait_for_completion(&hold);
	return 0;
}

class ForkFailures : public ::testing::Test {
protected:
	board::machine machine;
	int threads = 0, procs = 0;
	long nproc = 0;
	unsigned long forks = 0;
	void SetUp() override
	{
		morva_test::process_init();
		morva_test::ensure_init_process();
		// The capability module answers from the subjective sets, for the
		// tests of the process limit (with no module everything is allowed).
		static std::once_flag security_once;
		std::call_once(security_once, [] { security_init(); });
		// RCU's kernel threads first: kthreadd must not be made in a
		// namespace whose first task has gone.
		morva_test::rcu_start();
		morva_test::register_slab_hooks(&hooks);
		creator = get_current();
		// Warm the per-CPU stack caches: the baseline holds them.
		for (int i = 0; i < 3; i++)
			start_and_wait();
		settle();
		threads = nr_threads;
		procs = nr_processes();
		nproc = get_rlimit_value(&init_ucounts, UCOUNT_RLIMIT_NPROC);
		forks = total_forks;
	}
	void TearDown() override
	{
		counting = false;
		kill_on_pid = false;
		fail_at = -1;
	}
	pid_t start_and_wait()
	{
		int before = ran.load();
		pid_t nr = kernel_thread(body, nullptr, "child", SIGCHLD);
		if (nr > 0)
			board::wait_until([&] { return ran.load() > before; });
		return nr;
	}
	void settle()
	{
		for (int i = 0; i < 10000 && READ_ONCE(nr_threads) != threads && threads; i++)
			std::this_thread::sleep_for(std::chrono::microseconds(200));
		int rounds = 0;
		long before;
		do {
			before = morva_test::rcu_callbacks_queued();
			std::this_thread::sleep_for(std::chrono::microseconds(500));
			morva_test::rcu_barrier();
		} while ((before || morva_test::rcu_callbacks_queued()) && ++rounds < 1000);
	}
	void expect_nothing_left(const char *what)
	{
		settle();
		EXPECT_EQ(nr_threads, threads) << what;
		EXPECT_EQ(nr_processes(), procs) << what;
		EXPECT_EQ(get_rlimit_value(&init_ucounts, UCOUNT_RLIMIT_NPROC), nproc) << what;
		EXPECT_EQ(total_forks, forks) << what;
	}
};

TEST_F(ForkFailures, EveryAllocationFailedInTurnIsUndone)
{
	// How many allocations one creation makes.
	seen_allocs = 0;
	counting = true;
	ASSERT_GT(start_and_wait(), 0);
	counting = false;
	int n = seen_allocs.load();
	ASSERT_GE(n, 5) << "descriptor, stack, credentials, handlers, group record, pid";
	settle();
	long baseline = live.load();
	forks = total_forks;

	for (int k = 0; k < n; k++) {
		seen_allocs = 0;
		fail_at = k;
		counting = true;
		int before = ran.load();
		failed_cache = nullptr;
		pid_t nr = kernel_thread(body, nullptr, "child", SIGCHLD);
		counting = false;
		fail_at = -1;
		ASSERT_NE(failed_cache, nullptr);
		if (!std::strcmp(failed_cache, "radix_tree_node")) {
			// The id allocator's preload: without it the allocation under
			// the lock takes its node itself.
			EXPECT_GT(nr, 0) << "a failed preload is no failure";
			board::wait_until([&] { return ran.load() > before; });
			forks++;
		} else {
			EXPECT_EQ(nr, -ENOMEM) << "allocation " << k << " of " << n << " from " << failed_cache;
			EXPECT_EQ(ran.load(), before) << "the child never ran: allocation " << k;
		}
		expect_nothing_left("a failed allocation");
		EXPECT_LE(live.load(), baseline) << "objects left after failing allocation " << k;
	}
	// And creation works again afterwards, with the next pid.
	ASSERT_GT(start_and_wait(), 0);
}

TEST_F(ForkFailures, HookErrorsAreReturnedAndUndone)
{
	settle();
	long baseline = live.load();
	struct {
		const char *what;
		std::atomic<int> *hook;
		int err;
	} cases[] = {
		{"audit context", &audit_error, -ENOMEM},
		{"semaphore undo list", &semundo_error, -EINVAL},
	};
	for (auto &c : cases) {
		c.hook->store(c.err);
		int before = ran.load();
		EXPECT_EQ(kernel_thread(body, nullptr, "child", SIGCHLD), c.err) << c.what;
		c.hook->store(0);
		EXPECT_EQ(ran.load(), before);
		expect_nothing_left(c.what);
		EXPECT_LE(live.load(), baseline) << c.what;
	}
}

TEST_F(ForkFailures, FatalSignalDuringTheForkUndoesEveryCopy)
{
	settle();
	long baseline = live.load();
	kill_on_pid = true;
	int before = ran.load();
	pid_t nr = kernel_thread(body, nullptr, "child", SIGCHLD);
	kill_on_pid = false;
	__atomic_fetch_and(&creator->pending.signal.sig[0], ~(1ul << (SIGKILL - 1)), __ATOMIC_SEQ_CST);
	clear_tsk_thread_flag(creator, TIF_SIGPENDING);
	EXPECT_EQ(nr, -EINTR);
	EXPECT_EQ(ran.load(), before);
	expect_nothing_left("a fatal signal");
	EXPECT_LE(live.load(), baseline);
	EXPECT_TRUE(hlist_empty(&creator->signal->multiprocess));
}

TEST_F(ForkFailures, ThreadLimitAndProcessLimit)
{
	// The thread limit: with max_threads at the current count nothing more.
	int saved_max = max_threads;
	max_threads = nr_threads;
	EXPECT_EQ(kernel_thread(body, nullptr, "child", SIGCHLD), -EAGAIN);
	max_threads = saved_max;
	expect_nothing_left("the thread limit");
	EXPECT_EQ(sysctl_max_threads_set(0), -EINVAL);
	EXPECT_EQ(sysctl_max_threads_set(0x40000000), -EINVAL);
	// threads-max 1 with one thread alive.
	init_completion(&hold);
	int before = ran.load();
	ASSERT_GT(kernel_thread(held, nullptr, "held", SIGCHLD), 0);
	board::wait_until([&] { return ran.load() > before; });
	ASSERT_EQ(sysctl_max_threads_set(1), 0);
	EXPECT_EQ(max_threads, 1);
	EXPECT_EQ(kernel_thread(body, nullptr, "child", SIGCHLD), -EAGAIN) << "threads-max 1";
	max_threads = saved_max;
	complete(&hold);

	// The process limit counts the child's user: a user other than root
	// over RLIMIT_NPROC needs the resource or administration capability.
	struct cred *c = prepare_creds();
	ASSERT_NE(c, nullptr);
	c->uid = c->euid = c->suid = c->fsuid = {1000};
	free_uid(c->user);
	c->user = alloc_uid({1000});
	ASSERT_TRUE(set_cred_ucounts(c));
	const struct cred *saved_real = creator->real_cred, *saved_cred = creator->cred;
	creator->real_cred = creator->cred = c;
	struct rlimit saved_lim = creator->signal->rlim[RLIMIT_NPROC];
	creator->signal->rlim[RLIMIT_NPROC].rlim_cur = 0;

	struct {
		const char *what;
		u64 caps;
		int result;
	} cases[] = {
		{"no capability", 0, -EAGAIN},
		{"resource capability", 1ull << CAP_SYS_RESOURCE, 1},
		{"administration capability", 1ull << CAP_SYS_ADMIN, 1},
	};
	for (auto &cs : cases) {
		c->cap_effective.val = cs.caps;
		creator->flags |= PF_NPROC_EXCEEDED;
		pid_t nr = start_and_wait();
		if (cs.result < 0) {
			EXPECT_EQ(nr, cs.result) << cs.what;
			EXPECT_TRUE(creator->flags & PF_NPROC_EXCEEDED) << "left set on refusal: " << cs.what;
		} else {
			EXPECT_GT(nr, 0) << cs.what;
			EXPECT_FALSE(creator->flags & PF_NPROC_EXCEEDED) << cs.what;
		}
		settle();
	}
	creator->signal->rlim[RLIMIT_NPROC] = saved_lim;
	creator->real_cred = saved_real;
	creator->cred = saved_cred;
	EXPECT_EQ(get_rlimit_value(c->ucounts, UCOUNT_RLIMIT_NPROC), 0) << "the user's count given back";
	abort_creds(c);
	forks = total_forks;
	expect_nothing_left("the process limit");
}

} // namespace
