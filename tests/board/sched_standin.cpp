// Scheduling stand-in on the board's park/unpark (see sched_standin.h).
// A task sleeps in schedule() until a wake-up has set it running again, so
// stray unpark tokens never end a sleep early.
#include "board/sched_standin.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <vector>

#include "morva/sched.h"
#include "morva/jiffies.h"

namespace board {
namespace {

// Builds task sleep and wake-up from the board's park() and unpark(). Each board thread gets one
// record on first use, and ts.__state decides whether it may run: a sleeper sets that state and
// calls schedule(), and try_to_wake_up() swaps it back to running before it unparks the thread.
// Records and pending time-outs live in one registry under reg_lock. That lock is not recursive,
// so code holding it must not call self() or a wake-up.
struct standin_task {
	// Must stay the first member: of() casts a task_struct pointer straight to the enclosing
	// record.
	kernel::task_struct ts{};
	// Null for a detached record and once the thread has ended; wake-ups then change only the
	// state.
	task *bt = nullptr;
	std::atomic<bool> need_resched{false};
	std::atomic<bool> sleeping{false};
	std::atomic<unsigned long> sleeps{0};
};

struct timer {
	standin_task *t;
	unsigned long expires;
};

std::mutex reg_lock;
struct registry {
	std::vector<standin_task *> all;
	std::vector<timer> timers;
	~registry()
	{
		for (auto *t : all)
			delete t;
	}
} reg;

// Marks the record dead when its thread ends: a late wake-up (from a wake
// queue filled before the task exited) must not touch the freed board task.
struct tl_holder {
	standin_task *t = nullptr;
	~tl_holder();
};
thread_local tl_holder tl_self_holder;
#define tl_self (tl_self_holder.t)

standin_task *of(const kernel::task_struct *p)
{
	return reinterpret_cast<standin_task *>(const_cast<kernel::task_struct *>(p));
}

standin_task *self()
{
	if (!tl_self) {
		auto *t = new standin_task;
		t->bt = current_task();
		t->ts.on_cpu = 1;
		t->ts.prio = 120;
		std::lock_guard<std::mutex> g(reg_lock);
		reg.all.push_back(t);
		tl_self = t;
	}
	return tl_self;
}

tl_holder::~tl_holder()
{
	if (!t)
		return;
	// Excludes the unpark in try_to_wake_up(), which tests bt under the same lock.
	std::lock_guard<std::mutex> g(reg_lock);
	if (__atomic_load_n(&t->ts.__state, __ATOMIC_SEQ_CST) != kernel::TASK_RUNNING)
		std::fprintf(stderr, "sched stand-in: task ended in state %#x\n", t->ts.__state);
	t->bt = nullptr;
}

} // namespace

kernel::task_struct *sched_task(task *t)
{
	// Only the caller's own record can be created here; another task that has not yet used self()
	// yields nullptr.
	if (t == current_task())
		return &self()->ts;
	std::lock_guard<std::mutex> g(reg_lock);
	for (auto *s : reg.all)
		if (s->bt == t)
			return &s->ts;
	return nullptr;
}

kernel::task_struct *sched_detached_task(unsigned int state)
{
	auto *t = new standin_task;
	t->ts.prio = 120;
	t->ts.__state = state;
	std::lock_guard<std::mutex> g(reg_lock);
	reg.all.push_back(t);
	return &t->ts;
}

task *sched_board_task(const kernel::task_struct *p) { return of(p)->bt; }
bool sched_asleep(const kernel::task_struct *p) { return of(p)->sleeping.load(); }
void sched_wait_asleep(const kernel::task_struct *p)
{
	// The flag is set shortly before park(), so it alone does not prove that the thread is parked.
	wait_until([p] { return of(p)->sleeping.load() && task_parked(of(p)->bt); });
}
unsigned long sched_sleeps(const kernel::task_struct *p) { return of(p)->sleeps.load(); }

void sched_send_signal(kernel::task_struct *p, int sig)
{
	// Signal n takes bit n - 1, so signal 9 sets 0x100. The bit goes in before the wake-up, so a
	// task just about to sleep sees it in schedule().
	__atomic_fetch_or(&p->pending_signals, 1ul << (sig - 1), __ATOMIC_SEQ_CST);
	unsigned int mask = kernel::TASK_INTERRUPTIBLE | (sig == SIGKILL ? kernel::TASK_WAKEKILL : 0u);
	kernel::try_to_wake_up(p, mask, 0);
}
void sched_clear_signals(kernel::task_struct *p) { __atomic_store_n(&p->pending_signals, 0ul, __ATOMIC_SEQ_CST); }
void sched_set_need_resched(kernel::task_struct *p, bool on) { of(p)->need_resched.store(on); }
void sched_set_prio(kernel::task_struct *p, int prio) { p->prio = prio; }

void sched_advance_jiffies(unsigned long n)
{
	// Collected under the lock and woken after it is released, because try_to_wake_up() takes
	// reg_lock itself.
	std::vector<standin_task *> due;
	{
		std::lock_guard<std::mutex> g(reg_lock);
		kernel::jiffies_64 += n;
		// The signed difference survives counter wrap: with jiffies at ULONG_MAX and expires at 2
		// it is -3, so not yet due.
		for (auto &tm : reg.timers)
			if ((long)(kernel::jiffies - tm.expires) >= 0)
				due.push_back(tm.t);
	}
	for (auto *t : due)
		kernel::wake_up_process(&t->ts);
}
unsigned long sched_jiffies() { return kernel::jiffies; }

} // namespace board

namespace kernel {

task_struct *get_current(void) { return &board::self()->ts; }

void schedule(void)
{
	board::standin_task *t = board::self();
	t->need_resched.store(false);
	// A wake-up that came after the caller set its sleep state has already put it back to running,
	// so there is nothing to wait for.
	if (__atomic_load_n(&t->ts.__state, __ATOMIC_ACQUIRE) == TASK_RUNNING)
		return;
	// A signal the sleep state admits keeps the task running.
	if (signal_pending_state(__atomic_load_n(&t->ts.__state, __ATOMIC_ACQUIRE), &t->ts)) {
		__atomic_store_n(&t->ts.__state, TASK_RUNNING, __ATOMIC_SEQ_CST);
		return;
	}
	t->sleeps++;
	__atomic_store_n(&t->ts.on_cpu, 0, __ATOMIC_SEQ_CST);
	t->sleeping.store(true);
	while (__atomic_load_n(&t->ts.__state, __ATOMIC_ACQUIRE) != TASK_RUNNING)
		board::park();
	t->sleeping.store(false);
	__atomic_store_n(&t->ts.on_cpu, 1, __ATOMIC_SEQ_CST);
}

void schedule_preempt_disabled(void) { schedule(); }

long schedule_timeout(long timeout)
{
	if (timeout == MAX_SCHEDULE_TIMEOUT) {
		schedule();
		return timeout;
	}
	if (timeout <= 0) {
		__set_current_state(TASK_RUNNING);
		return 0;
	}
	board::standin_task *t = board::self();
	unsigned long expires = jiffies + (unsigned long)timeout;
	{
		std::lock_guard<std::mutex> g(board::reg_lock);
		board::reg.timers.push_back({t, expires});
	}
	// Jiffies may have advanced past expires before the timer was listed, and that advance would
	// have missed it. Waking ourselves makes schedule() return at once.
	if ((long)(jiffies - expires) >= 0)
		wake_up_process(&t->ts);
	schedule();
	{
		std::lock_guard<std::mutex> g(board::reg_lock);
		auto &v = board::reg.timers;
		// An early wake-up leaves the timer listed; if it stayed, a later advance could cut short
		// an unrelated sleep.
		for (size_t i = 0; i < v.size(); i++)
			if (v[i].t == t) {
				v.erase(v.begin() + (long)i);
				break;
			}
	}
	// With a timeout of 10, waking after 4 jiffies returns 6; waking after 15 gives -5, returned
	// as 0.
	long left = (long)(expires - jiffies);
	return left < 0 ? 0 : left;
}

long io_schedule_timeout(long timeout) { return schedule_timeout(timeout); }
int io_schedule_prepare(void) { return 0; }
void io_schedule_finish(int token) {}

int __cond_resched(void)
{
	return board::self()->need_resched.exchange(false) ? 1 : 0;
}

int need_resched(void) { return board::self()->need_resched.load() ? 1 : 0; }
bool kthread_should_stop_or_park(void) { return false; }

int try_to_wake_up(task_struct *p, unsigned int state, int wake_flags)
{
	// Orders the caller's earlier writes before the state read, so a sleeper that sets its state
	// and then checks its condition cannot miss both.
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	unsigned int old = __atomic_load_n(&p->__state, __ATOMIC_RELAXED);
	// A failed exchange reloads old and the mask is tested again, so of several racing wakers just
	// one returns 1 for a given sleep.
	do {
		if (!(old & state))
			return 0;
	} while (!__atomic_compare_exchange_n(&p->__state, &old, TASK_RUNNING, false, __ATOMIC_SEQ_CST,
					      __ATOMIC_RELAXED));
	std::lock_guard<std::mutex> g(board::reg_lock);
	if (board::of(p)->bt)
		board::unpark(board::of(p)->bt);
	return 1;
}

int wake_up_process(task_struct *p) { return try_to_wake_up(p, TASK_NORMAL, 0); }
int wake_up_state(task_struct *p, unsigned int state) { return try_to_wake_up(p, state, 0); }

void wake_q_add(wake_q_head *head, task_struct *task)
{
	wake_q_node *expected = nullptr;
	// A non-null next means already queued, which is why the last node holds WAKE_Q_TAIL rather
	// than null. A second add is dropped.
	if (!__atomic_compare_exchange_n(&task->wake_q.next, &expected, WAKE_Q_TAIL, false, __ATOMIC_SEQ_CST,
					 __ATOMIC_RELAXED))
		return;
	*head->lastp = &task->wake_q;
	head->lastp = &task->wake_q.next;
}

// Task records are never freed here, so there is no reference to drop.
void wake_q_add_safe(wake_q_head *head, task_struct *task) { wake_q_add(head, task); }

void wake_up_q(wake_q_head *head)
{
	wake_q_node *node = head->first;
	while (node != WAKE_Q_TAIL) {
		task_struct *task = (task_struct *)((char *)node - __builtin_offsetof(task_struct, wake_q));
		// Read the link before clearing it, and clear it before the wake-up, so that the task can
		// be queued again as soon as it runs.
		node = node->next;
		__atomic_store_n(&task->wake_q.next, (wake_q_node *)nullptr, __ATOMIC_SEQ_CST);
		wake_up_process(task);
	}
	wake_q_init(head);
}

} // namespace kernel

#include "morva/wait.h"

namespace kernel {

int default_wake_function(wait_queue_entry *curr, unsigned int mode, int wake_flags, void *key)
{
	return try_to_wake_up((task_struct *)curr->private_, mode, wake_flags);
}

} // namespace kernel
