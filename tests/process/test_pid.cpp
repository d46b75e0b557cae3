// Pid handles: numbers per namespace level, requested ids, cyclic
// allocation that skips the reserved range after a wrap, the first number
// of a new namespace after a failed start, a dying namespace, lookups and
// translations, and attaching tasks by id type.
#include <gtest/gtest.h>

#include "board/board.h"
#include "support/rcu.h"
#include "process/process_init.h"
#include "morva/err.h"
#include "morva/errno.h"
#include "morva/pid.h"
#include "morva/sched.h"
#include "morva/sched/signal.h"
#include "morva/slab.h"

namespace {

using namespace kernel;

// A pid namespace one level below the initial one, as the namespace code
// would make it.
struct child_ns {
	pid_namespace ns{};
	child_ns()
	{
		static struct kmem_cache *cache =
			kmem_cache_create("pid_2", sizeof(struct pid) + sizeof(struct upid), 8, 0, nullptr);
		idr_init(&ns.idr);
		ns.pid_allocated = PIDNS_ADDING;
		ns.pid_cachep = cache;
		ns.level = 1;
		ns.parent = &init_pid_ns;
		ns.user_ns = &init_user_ns;
		refcount_set(&ns.ns_count, 1);
	}
};

class Pids : public ::testing::Test {
protected:
	board::machine machine;
	void SetUp() override
	{
		morva_test::process_init();
		// The initial namespace has an init that stays (no number is
		// handed out for it here).
		if (!(init_pid_ns.pid_allocated & ~PIDNS_ADDING))
			init_pid_ns.pid_allocated = PIDNS_ADDING | 1;
	}
	void TearDown() override { morva_test::rcu_barrier(); }
	// Frees a handle as its last task would.
	void release(struct pid *pid)
	{
		free_pid(pid);
		morva_test::rcu_barrier();
	}
};

TEST_F(Pids, NumbersAtEachLevelAndLookups)
{
	child_ns c;
	struct pid *pid = alloc_pid(&c.ns, nullptr, 0);
	ASSERT_FALSE(IS_ERR(pid));
	EXPECT_EQ(pid->level, 1u);
	EXPECT_EQ(pid->numbers[1].nr, 1) << "the first process of a new namespace is 1 there";
	EXPECT_EQ(pid->numbers[1].ns, &c.ns);
	EXPECT_EQ(pid->numbers[0].ns, &init_pid_ns);
	EXPECT_EQ(pid_nr_ns(pid, &c.ns), 1);
	EXPECT_EQ(pid_nr_ns(pid, &init_pid_ns), pid->numbers[0].nr);
	EXPECT_EQ(find_pid_ns(1, &c.ns), pid) << "visible once complete";
	EXPECT_EQ(find_pid_ns(pid->numbers[0].nr, &init_pid_ns), pid);
	EXPECT_EQ(refcount_read(&c.ns.ns_count), 2) << "a handle holds its namespace";
	EXPECT_EQ(c.ns.pid_allocated, PIDNS_ADDING | 1);
	EXPECT_TRUE(is_child_reaper(pid));

	// A namespace that is not an ancestor sees no number.
	child_ns other;
	EXPECT_EQ(pid_nr_ns(pid, &other.ns), 0);

	int outer = pid->numbers[0].nr;
	release(pid);
	EXPECT_EQ(find_pid_ns(1, &c.ns), nullptr);
	EXPECT_EQ(find_pid_ns(outer, &init_pid_ns), nullptr);
	EXPECT_EQ(refcount_read(&c.ns.ns_count), 1);
	// The only process of the namespace failed to start: it takes no more.
	EXPECT_EQ(c.ns.pid_allocated, 0u);
	EXPECT_EQ(PTR_ERR(alloc_pid(&c.ns, nullptr, 0)), -ENOMEM) << "a dying namespace gives out of memory";
}

TEST_F(Pids, RequestedIds)
{
	child_ns c;
	pid_t one[] = {1};
	struct pid *init = alloc_pid(&c.ns, one, 1);
	ASSERT_FALSE(IS_ERR(init));
	EXPECT_EQ(init->numbers[1].nr, 1);
	c.ns.child_reaper = get_current(); // its init runs

	struct {
		const char *what;
		pid_t ids[3];
		size_t n;
		int err;
	} cases[] = {
		{"more ids than levels", {5, 6, 7}, 3, -EINVAL},
		{"zero", {0}, 1, -EINVAL},
		{"at pid_max", {PID_MAX_DEFAULT}, 1, -EINVAL},
		{"taken", {1}, 1, -EEXIST},
		{"out of range in the parent", {9, 0}, 2, -EINVAL},
	};
	for (auto &cs : cases)
		EXPECT_EQ(PTR_ERR(alloc_pid(&c.ns, cs.ids, cs.n)), cs.err) << cs.what;

	pid_t two_levels[] = {77, 20077};
	struct pid *p = alloc_pid(&c.ns, two_levels, 2);
	ASSERT_FALSE(IS_ERR(p));
	EXPECT_EQ(p->numbers[1].nr, 77) << "innermost first";
	EXPECT_EQ(p->numbers[0].nr, 20077);
	pid_t again[] = {78, 20077};
	EXPECT_EQ(PTR_ERR(alloc_pid(&c.ns, again, 2)), -EEXIST);
	EXPECT_EQ(find_pid_ns(78, &c.ns), nullptr) << "the inner number is given back";
	release(p);

	// Without an init, only 1 may be asked for.
	child_ns fresh;
	pid_t five[] = {5};
	EXPECT_EQ(PTR_ERR(alloc_pid(&fresh.ns, five, 1)), -EINVAL);
	c.ns.child_reaper = nullptr;
	release(init);
}

TEST_F(Pids, FailedFirstStartGivesOneAgain)
{
	// The outer number is taken, so the first process of the new namespace
	// fails after its inner number 1 was handed out.
	child_ns c;
	struct pid *outer = alloc_pid(&init_pid_ns, nullptr, 0);
	ASSERT_FALSE(IS_ERR(outer));
	pid_t ids[] = {1, outer->numbers[0].nr};
	EXPECT_EQ(PTR_ERR(alloc_pid(&c.ns, ids, 2)), -EEXIST);
	struct pid *first = alloc_pid(&c.ns, nullptr, 0);
	ASSERT_FALSE(IS_ERR(first));
	EXPECT_EQ(first->numbers[1].nr, 1) << "the cursor went back";
	c.ns.child_reaper = get_current();
	struct pid *second = alloc_pid(&c.ns, nullptr, 0);
	ASSERT_FALSE(IS_ERR(second));
	EXPECT_EQ(second->numbers[1].nr, 2);
	c.ns.child_reaper = nullptr;
	release(second);
	release(first);
	release(outer);
}

TEST_F(Pids, CyclicFromThreeHundredAfterAWrap)
{
	child_ns c;
	c.ns.child_reaper = get_current();
	pid_t low[] = {5};
	struct pid *reserved = alloc_pid(&c.ns, low, 1);
	ASSERT_FALSE(IS_ERR(reserved));
	idr_set_cursor(&c.ns.idr, (unsigned)pid_max - 1);
	struct pid *last = alloc_pid(&c.ns, nullptr, 0);
	ASSERT_FALSE(IS_ERR(last));
	EXPECT_EQ(last->numbers[1].nr, pid_max - 1);
	struct pid *wrapped = alloc_pid(&c.ns, nullptr, 0);
	ASSERT_FALSE(IS_ERR(wrapped));
	EXPECT_EQ(wrapped->numbers[1].nr, RESERVED_PIDS) << "after a wrap, never below 300";
	struct pid *next = alloc_pid(&c.ns, nullptr, 0);
	ASSERT_FALSE(IS_ERR(next));
	EXPECT_EQ(next->numbers[1].nr, RESERVED_PIDS + 1);
	for (struct pid *p : {next, wrapped, last, reserved})
		release(p);
	c.ns.child_reaper = nullptr;
}

TEST_F(Pids, AttachDetachAndTheLastTask)
{
	struct pid *pid = alloc_pid(&init_pid_ns, nullptr, 0);
	ASSERT_FALSE(IS_ERR(pid));
	task_struct t{};
	signal_struct sig{};
	t.signal = &sig;
	t.thread_pid = pid;
	sig.pids[PIDTYPE_TGID] = pid;
	for (auto &n : t.pid_links)
		INIT_HLIST_NODE(&n);
	attach_pid(&t, PIDTYPE_PID);
	attach_pid(&t, PIDTYPE_TGID);
	EXPECT_EQ(pid_task(pid, PIDTYPE_PID), &t);
	EXPECT_EQ(pid_task(pid, PIDTYPE_TGID), &t);
	EXPECT_EQ(pid_task(pid, PIDTYPE_PGID), nullptr);
	EXPECT_EQ(find_task_by_pid_ns(pid->numbers[0].nr, &init_pid_ns), &t);
	EXPECT_EQ(__task_pid_nr_ns(&t, PIDTYPE_PID, &init_pid_ns), pid->numbers[0].nr);

	int nr = pid->numbers[0].nr;
	unsigned int allocated = init_pid_ns.pid_allocated;
	detach_pid(&t, PIDTYPE_PID);
	EXPECT_EQ(t.thread_pid, nullptr);
	EXPECT_EQ(find_pid_ns(nr, &init_pid_ns), pid) << "the group id still holds the handle";
	detach_pid(&t, PIDTYPE_TGID);
	EXPECT_EQ(find_pid_ns(nr, &init_pid_ns), nullptr) << "freed with its last task";
	EXPECT_EQ(init_pid_ns.pid_allocated, allocated - 1);
	morva_test::rcu_barrier();
}

} // namespace
