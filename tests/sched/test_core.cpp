// Scheduler records without switching: the fork hooks, load weights, the
// run-queue clock, balance callbacks, class-change notifications, wake
// queues and concurrency identifiers.
#include <gtest/gtest.h>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "board/board.h"
#include "support/tasks.h"
#include "../../kernel/sched/sched.h"
#include "morva/errno.h"

namespace {

namespace k = kernel;

// sched_fork of a child copied from a parent with these attributes.
struct fork_case {
	const char *name;
	unsigned int policy;
	int static_prio;
	// Copied into the parent's prio as well.
	int normal_prio;
	unsigned int rt_priority;
	bool reset_on_fork;
	// Expected result of sched_fork(). The child columns are compared only when it is 0, so the
	// refused deadline row leaves them empty.
	int ret;
	unsigned int child_policy;
	int child_static_prio;
	int child_prio;
	unsigned long child_weight;
	const k::sched_class *child_class;
};

// With reset, a real-time or deadline parent gives a normal child at priority 120, and a negative
// nice such as 115 goes back to 120. A positive nice is kept: 125 stays 125 with weight 335. The
// idle policy is kept too, with its weight of 3. For FIFO, normal_prio is 99 minus rt_priority, so
// 50 gives 49.
const fork_case fork_cases[] = {
	{"FIFO, reset", SCHED_FIFO, 120, 49, 50, true, 0, SCHED_NORMAL, 120, 120, 1024, &k::fair_sched_class},
	{"FIFO, kept", SCHED_FIFO, 120, 49, 50, false, 0, SCHED_FIFO, 120, 49, 1024, &k::rt_sched_class},
	{"round-robin, reset", SCHED_RR, 110, 0, 99, true, 0, SCHED_NORMAL, 120, 120, 1024, &k::fair_sched_class},
	{"nice -5, reset", SCHED_NORMAL, 115, 115, 0, true, 0, SCHED_NORMAL, 120, 120, 1024, &k::fair_sched_class},
	{"nice 5, reset", SCHED_NORMAL, 125, 125, 0, true, 0, SCHED_NORMAL, 125, 125, 335, &k::fair_sched_class},
	{"idle policy at nice -20, reset", SCHED_IDLE, 100, 100, 0, true, 0, SCHED_IDLE, 120, 120, 3,
	 &k::fair_sched_class},
	{"deadline, kept", SCHED_DEADLINE, 120, -1, 0, false, -EAGAIN, 0, 0, 0, 0, nullptr},
	{"deadline, reset", SCHED_DEADLINE, 120, -1, 0, true, 0, SCHED_NORMAL, 120, 120, 1024, &k::fair_sched_class},
};

TEST(SchedFork, ChildAttributesFromTheParent)
{
	board::machine m;
	board::run_on(1, [] {
		k::task_struct *me = k::get_current();
		// The cases overwrite attributes of the task that is running this code. Just those fields
		// are put back at the end, from this copy.
		k::task_struct saved = *me;
		for (const fork_case &c : fork_cases) {
			SCOPED_TRACE(c.name);
			me->policy = c.policy;
			me->static_prio = c.static_prio;
			me->normal_prio = me->prio = c.normal_prio;
			me->rt_priority = c.rt_priority;
			// The weight follows from policy and static_prio, so it is brought up to date before
			// the copy. A child that keeps its policy then inherits a matching weight.
			k::set_load_weight(me, false);
			// The child starts as a copy of its parent.
			auto *child = new k::task_struct;
			std::memcpy((void *)child, (const void *)me, sizeof *child);
			child->sched_reset_on_fork = c.reset_on_fork;
			// The copied identifier belongs to the parent. A value of -1 means that the child
			// holds none.
			child->mm_cid = -1;
			ASSERT_EQ(k::sched_fork(0, child), c.ret);
			if (c.ret == 0) {
				EXPECT_EQ(child->__state, k::TASK_NEW);
				EXPECT_EQ(child->policy, c.child_policy);
				EXPECT_EQ(child->static_prio, c.child_static_prio);
				EXPECT_EQ(child->prio, c.child_prio);
				EXPECT_EQ(child->se.load.weight, c.child_weight);
				EXPECT_EQ(child->sched_class, c.child_class);
				// The request is used up by this fork and is not passed on to the child's own
				// children.
				EXPECT_EQ(child->sched_reset_on_fork, 0u);
				// The record was copied from a running task, but the child is neither queued nor
				// on a CPU yet.
				EXPECT_EQ(child->on_rq, 0);
				EXPECT_EQ(child->on_cpu, 0);
			}
			delete child;
		}
		me->policy = saved.policy;
		me->static_prio = saved.static_prio;
		me->normal_prio = saved.normal_prio;
		me->prio = saved.prio;
		me->rt_priority = saved.rt_priority;
		me->se.load = saved.se.load;
	});
}

TEST(SchedCore, LoadWeightsFollowTheTable)
{
	k::task_struct p{};
	// Nice maps to static_prio as 120 plus nice, so -20 becomes 100. Batch tasks use the same
	// weights as normal ones. The idle policy ignores nice, which is why both of its rows expect
	// weight 3.
	const struct {
		unsigned int policy;
		int nice;
		unsigned long weight;
		unsigned int inv;
	} cases[] = {
		{SCHED_NORMAL, -20, 88761, 48388}, {SCHED_NORMAL, 0, 1024, 4194304},
		{SCHED_NORMAL, 19, 15, 286331153}, {SCHED_BATCH, 1, 820, 5237765},
		{SCHED_IDLE, -20, 3, 1431655765},  {SCHED_IDLE, 19, 3, 1431655765},
	};
	for (auto &c : cases) {
		p.policy = c.policy;
		p.static_prio = 120 + c.nice;
		k::set_load_weight(&p, false);
		EXPECT_EQ(p.se.load.weight, c.weight) << c.nice;
		EXPECT_EQ(p.se.load.weight_inv, c.inv) << c.nice;
	}
	// Each inverse weight is 2^32 over the weight, within one.
	for (int i = 0; i < 40; i++) {
		// The division truncates, while a table entry may be rounded. For weight 335 the quotient
		// is about 12820797.9, so 12820797 here and a rounded 12820798 are both right.
		long long exact = (long long)((1ull << 32) / (unsigned)k::sched_prio_to_weight[i]);
		EXPECT_LE(std::llabs((long long)k::sched_prio_to_wmult[i] - exact), 1) << i;
	}
}

// A run queue of the test's own, outside the board. It needs a current task because the clock
// update treats an idle one differently; this one counts as busy until a test sets PF_IDLE.
struct ClockRq : ::testing::Test {
	k::rq rq{};
	k::task_struct running{};
	void SetUp() override
	{
		rq.cpu = 1;
		rq.curr = &running;
	}
};

TEST_F(ClockRq, BackwardsClockLeavesTheClocksAlone)
{
	// The clocks are put 1000 seconds ahead, so the next reading lies behind them. The negative
	// step must be dropped, yet the update still counts as done and sets the updated flag.
	rq.clock = rq.clock_task = k::sched_clock() + 1000000000000ull;
	board::u64 clock = rq.clock;
	k::update_rq_clock(&rq);
	EXPECT_EQ(rq.clock, clock);
	EXPECT_EQ(rq.clock_task, clock);
	EXPECT_TRUE(rq.clock_update_flags & k::RQCF_UPDATED);
}

TEST_F(ClockRq, IdleTaskResetsTheLoadClock)
{
	k::update_rq_clock(&rq);
	board::u64 pelt_busy = rq.clock_pelt;
	EXPECT_EQ(pelt_busy, rq.clock_task) << "full capacity: the load clock follows the task clock";
	running.flags = k::PF_IDLE;
	// A load clock far behind and two units of lost idle time. The idle update throws the 5 away
	// and takes over the task clock, and the idle stamp is that clock less the 2.
	rq.clock_pelt = 5;
	rq.lost_idle_time = 2;
	k::update_rq_clock(&rq);
	EXPECT_EQ(rq.clock_pelt, rq.clock_task);
	EXPECT_EQ(rq.clock_idle, rq.clock);
	EXPECT_EQ(rq.clock_idle_copy, rq.clock);
	EXPECT_EQ(rq.clock_pelt_idle, rq.clock_pelt - 2);
	EXPECT_EQ(rq.clock_pelt_idle_copy, rq.clock_pelt_idle);
}

TEST_F(ClockRq, SkipAppliesOnlyWhileActive)
{
	// The flags word shows whether an update ran, since only a completed one adds RQCF_UPDATED.
	// The exact comparisons also show that the skip bits themselves are left alone.
	rq.clock_update_flags = k::RQCF_ACT_SKIP;
	k::update_rq_clock(&rq);
	EXPECT_EQ(rq.clock_update_flags, k::RQCF_ACT_SKIP) << "skipped: not updated";
	rq.clock_update_flags = k::RQCF_REQ_SKIP; // requested, not yet in force
	k::update_rq_clock(&rq);
	EXPECT_EQ(rq.clock_update_flags, k::RQCF_REQ_SKIP | k::RQCF_UPDATED);
}

// A callback receives only the run queue, so it reports through this counter, which the test
// clears before running the list.
int calls;
void count_call(k::rq *) { calls++; }

TEST(SchedCore, BalanceCallbacksBehindThePushCallback)
{
	k::rq rq{};
	k::balance_callback cb{};
	rq.balance_callback = &k::balance_push_callback;
	k::queue_balance_callback(&rq, &cb, count_call);
	EXPECT_EQ(rq.balance_callback, &k::balance_push_callback) << "nothing queues behind the push callback";
	EXPECT_EQ(k::splice_balance_callbacks(&rq), nullptr);
	EXPECT_EQ(rq.balance_callback, &k::balance_push_callback);

	rq.balance_callback = nullptr;
	k::balance_callback cb2{};
	k::queue_balance_callback(&rq, &cb, count_call);
	k::queue_balance_callback(&rq, &cb, count_call); // already queued
	k::queue_balance_callback(&rq, &cb2, count_call);
	k::balance_callback *head = k::splice_balance_callbacks(&rq);
	// The callback queued last comes out first.
	ASSERT_EQ(head, &cb2);
	EXPECT_EQ(rq.balance_callback, nullptr);
	calls = 0;
	// The zeroed run queue needs a usable lock by now, because balance_callbacks() takes it around
	// the calls.
	k::raw_spin_lock_init(&rq.__lock);
	k::balance_callbacks(&rq, head);
	EXPECT_EQ(calls, 2);
	// Running the list also unlinks its entries.
	EXPECT_EQ(cb.next, nullptr);
	EXPECT_EQ(cb2.next, nullptr);
}

// Which notifications a class change makes.
int switched_from_calls, switched_to_calls, prio_changed_calls;
void note_from(k::rq *, k::task_struct *) { switched_from_calls++; }
void note_to(k::rq *, k::task_struct *) { switched_to_calls++; }
void note_prio(k::rq *, k::task_struct *, int) { prio_changed_calls++; }

TEST(SchedCore, ClassChangeNotifications)
{
	k::sched_class a{}, b{};
	// Both classes share the recording hooks, so the counters tell how many notifications were
	// made but not by which class.
	a.switched_from = b.switched_from = note_from;
	a.switched_to = b.switched_to = note_to;
	a.prio_changed = b.prio_changed = note_prio;
	const struct {
		const k::sched_class *from;
		int oldprio, prio;
		int from_calls, to_calls, prio_calls;
	} cases[] = {
		{&a, 120, 120, 0, 0, 0}, // same class and priority: nothing
		{&a, 120, 110, 0, 0, 1}, // same class, new priority
		{&a, -1, -1, 0, 0, 1},   // deadline priority: always
		{&b, 120, 120, 1, 1, 0}, // another class
	};
	for (auto &c : cases) {
		switched_from_calls = switched_to_calls = prio_changed_calls = 0;
		k::task_struct p{};
		// The task is already in its new class a with its new priority. Each row supplies the
		// class and priority it had before.
		p.sched_class = &a;
		p.prio = c.prio;
		// The run queue may be null here because the recording hooks ignore it.
		k::check_class_changed(nullptr, &p, c.from, c.oldprio);
		EXPECT_EQ(switched_from_calls, c.from_calls);
		EXPECT_EQ(switched_to_calls, c.to_calls);
		EXPECT_EQ(prio_changed_calls, c.prio_calls);
	}
	// The three values sit at the class borders: below 0 is deadline, up to 99 is real-time, and
	// from 100 on is fair.
	EXPECT_EQ(k::__setscheduler_class(nullptr, -1), &k::dl_sched_class);
	EXPECT_EQ(k::__setscheduler_class(nullptr, 99), &k::rt_sched_class);
	EXPECT_EQ(k::__setscheduler_class(nullptr, 100), &k::fair_sched_class);
	EXPECT_TRUE(k::sched_class_above(&k::stop_sched_class, &k::dl_sched_class));
	EXPECT_TRUE(k::sched_class_above(&k::fair_sched_class, &k::idle_sched_class));
}

TEST(SchedCore, ToRatio)
{
	// The ratio is runtime over period with 20 fraction bits. A zero period gives 0 instead of a
	// division, and an all-ones runtime means no limit and gives the full 1 << 20 whatever the
	// period. The ordinary case, 950000 over 1000000, comes to 996147 after truncation.
	EXPECT_EQ(k::to_ratio(0, 5), 0ul);
	EXPECT_EQ(k::to_ratio(10, ~0ull), 1ul << 20);
	EXPECT_EQ(k::to_ratio(1000000, 950000), (950000ull << 20) / 1000000);
}

TEST(WakeQ, ATaskIsQueuedOnceWithOneReference)
{
	board::machine m;
	k::task_struct *p = morva_test::detached_task(k::TASK_UNINTERRUPTIBLE);
	DEFINE_WAKE_Q(q1);
	DEFINE_WAKE_Q(q2);
	// The queue takes a reference of its own, so the count goes from 1 to 2. The second add finds
	// the task already queued and changes neither the count nor q2.
	k::wake_q_add(&q1, p);
	k::wake_q_add(&q2, p); // already on a queue
	EXPECT_EQ(k::atomic_read(&p->usage.refs), 2);
	EXPECT_TRUE(k::wake_q_empty(&q2));
	// This raises the count to 3. The safe add cannot queue the task again, so it gives the
	// caller's reference back and the count returns to 2.
	k::get_task_struct(p);
	k::wake_q_add_safe(&q2, p); // the caller's reference is dropped
	EXPECT_EQ(k::atomic_read(&p->usage.refs), 2);
	// Waking unlinks the task, which can then be queued again, and drops the queue's reference,
	// leaving 1.
	k::wake_up_q(&q1);
	EXPECT_EQ(p->__state, k::TASK_RUNNING);
	EXPECT_EQ(p->wake_q.next, nullptr);
	EXPECT_EQ(k::atomic_read(&p->usage.refs), 1);
}

TEST(Wakeup, SavedStateMatchOnlySetsTheSavedState)
{
	board::machine m;
	k::task_struct *p = morva_test::detached_task(k::TASK_RTLOCK_WAIT);
	p->saved_state = k::TASK_UNINTERRUPTIBLE;
	// The lock-wait state does not match this wake but the saved state does. The wake is recorded
	// there, so the task stays blocked on its lock and still finds the event once the saved state
	// is restored.
	EXPECT_EQ(k::wake_up_process(p), 1);
	EXPECT_EQ(p->__state, k::TASK_RTLOCK_WAIT);
	EXPECT_EQ(p->saved_state, k::TASK_RUNNING);
	EXPECT_EQ(k::wake_up_process(p), 0) << "nothing left to match";
	// A queued task is only set running: nothing is enqueued.
	k::task_struct *q = morva_test::detached_task(k::TASK_INTERRUPTIBLE);
	// Baseline for the check that waking this task leaves the number of running tasks unchanged.
	unsigned int queued = k::cpu_rq(0)->nr_running;
	EXPECT_EQ(k::wake_up_state(q, k::TASK_UNINTERRUPTIBLE), 0);
	EXPECT_EQ(k::wake_up_state(q, k::TASK_INTERRUPTIBLE), 1);
	EXPECT_EQ(q->__state, k::TASK_RUNNING);
	EXPECT_EQ(k::cpu_rq(0)->nr_running, queued);
}

// Concurrency identifiers of one address space on the run queues of the
// board, switched by hand.
struct MmCid : ::testing::Test {
	board::machine machine;
	k::mm_struct mm{};
	k::task_struct t[3]{};
	// Has no address space. Switching from or to it models a thread arriving on a CPU or leaving
	// it with no sibling to hand its identifier to.
	k::task_struct kthread{};
	void SetUp() override
	{
		// Each CPU has a slot that remembers the identifier last used there. Unset means that it
		// holds none, so the first switch must allocate from the bitmap.
		for (auto &c : mm.pcpu_cid)
			c.cid = k::MM_CID_UNSET;
		k::atomic_set(&mm.mm_users, 3);
		for (auto &x : t) {
			x.mm = &mm;
			x.mm_cid = x.last_mm_cid = -1;
			x.mm_cid_active = 1;
			x.nr_cpus_allowed = 4;
		}
	}
	k::rq *rq(int cpu) { return k::cpu_rq(cpu); }
};

TEST_F(MmCid, ThreadsTakingTurnsOnOneCpuShareIdentifierZero)
{
	k::switch_mm_cid(rq(1), &kthread, &t[0]);
	EXPECT_EQ(t[0].mm_cid, 0);
	// Both threads share the address space, so the identifier is handed over directly: t[0] drops
	// to -1 and t[1] gets 0 with no new bitmap bit.
	k::switch_mm_cid(rq(1), &t[0], &t[1]);
	EXPECT_EQ(t[0].mm_cid, -1);
	EXPECT_EQ(t[1].mm_cid, 0);
	k::switch_mm_cid(rq(2), &kthread, &t[2]);
	EXPECT_EQ(t[2].mm_cid, 1) << "another CPU at the same time takes the next one";
	// Bits 0 and 1 are the two identifiers in use, although three threads have run.
	EXPECT_EQ(mm.cid_bitmap, 0x3ul);
}

TEST_F(MmCid, RemoteClearOfABusySlotOnlyMarksIt)
{
	// The calling task stands for a thread of the address space running on
	// CPU 0, with identifier 1.
	k::switch_mm_cid(rq(1), &kthread, &t[0]);
	k::task_struct *me = k::get_current();
	k::task_struct saved = *me;
	// The clear looks at the task really running on the CPU, so the calling task is lent to this
	// address space and gets its own fields back below.
	me->mm = &mm;
	me->mm_cid_active = 1;
	k::switch_mm_cid(rq(0), &kthread, me);
	// Identifier 0 is held by t[0] on CPU 1, so the lowest free one is 1.
	ASSERT_EQ(me->mm_cid, 1);
	k::sched_mm_cid_remote_clear(&mm, &mm.pcpu_cid[0], 0);
	// The slot keeps its 1 and gains the lazy mark. Freeing the bit now would let another CPU take
	// an identifier still in use.
	EXPECT_EQ((unsigned)mm.pcpu_cid[0].cid, 1u | k::MM_CID_LAZY_PUT);
	EXPECT_EQ(mm.cid_bitmap, 0x3ul) << "released only by the thread running there";
	// Its switch-out resolves the lazy put.
	k::switch_mm_cid(rq(0), me, &kthread);
	EXPECT_EQ(mm.pcpu_cid[0].cid, k::MM_CID_UNSET);
	// Bit 1 is free again, and bit 0 still belongs to t[0] on CPU 1.
	EXPECT_EQ(mm.cid_bitmap, 0x1ul);
	me->mm = saved.mm;
	me->mm_cid_active = saved.mm_cid_active;
	me->mm_cid = saved.mm_cid;
	me->last_mm_cid = saved.last_mm_cid;
	// A slot no thread uses is released at once, and the lowest free
	// identifier is taken next.
	k::switch_mm_cid(rq(3), &kthread, &t[2]);
	EXPECT_EQ(t[2].mm_cid, 1);
	k::switch_mm_cid(rq(3), &t[2], &kthread);
	// Slot 3 still holds identifier 1 after t[2] left. With no thread of the address space running
	// there, the clear frees it directly and the bitmap goes from 0x3 to 0x1.
	k::sched_mm_cid_remote_clear(&mm, &mm.pcpu_cid[3], 3);
	EXPECT_EQ(mm.pcpu_cid[3].cid, k::MM_CID_UNSET);
	EXPECT_EQ(mm.cid_bitmap, 0x1ul);
}

TEST_F(MmCid, MigrationCarriesTheIdentifierToAnUnsetSlot)
{
	k::switch_mm_cid(rq(1), &kthread, &t[0]);
	k::switch_mm_cid(rq(1), &t[0], &kthread);
	// The thread gave up its current identifier on leaving but remembers the last one, which the
	// migration compares with the source slot.
	ASSERT_EQ(t[0].last_mm_cid, 0);
	// Tells the migration which CPU's slot to take the identifier from.
	t[0].migrate_from_cpu = 1;
	k::sched_mm_cid_migrate_to(rq(3), &t[0]);
	EXPECT_EQ(mm.pcpu_cid[1].cid, k::MM_CID_UNSET);
	EXPECT_EQ(mm.pcpu_cid[3].cid, 0);
	// The bitmap still has just bit 0, so the identifier was moved from slot 1 to slot 3 and no
	// second one was allocated.
	EXPECT_EQ(mm.cid_bitmap, 0x1ul);
}

} // namespace
