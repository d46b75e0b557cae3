// Kernel threads. Every kernel thread but PID 1 and 2 is forked by kthreadd
// on request; it then sleeps until its creator wakes it. Its kthread_struct
// (the task's worker_private) holds the function, the full name and the
// stop, park and per-CPU flags. Kthread workers run queued items one at a
// time on a thread of their own.
#pragma once
#include "morva/types.h"
#include "morva/completion.h"
#include "morva/list.h"
#include "morva/spinlock.h"

KERNEL_BEGIN

struct task_struct;
struct cpumask;
struct mm_struct;
struct cgroup_subsys_state;

// Flag bits of kthread_struct.flags.
enum KTHREAD_BITS {
	KTHREAD_IS_PER_CPU = 0,
	KTHREAD_SHOULD_STOP,
	KTHREAD_SHOULD_PARK,
};

struct kthread_struct {
	unsigned long flags; // KTHREAD_BITS, atomic bit operations only
	unsigned int cpu;
	int result;
	int (*thread_fn)(void *);
	void *data;
	struct completion parked;
	struct completion exited;
	struct cgroup_subsys_state *blkcg_css;
	char *full_name;
};

// Pending creations, served in order by kthreadd.
struct kthread_create_request {
	char *full_name;
	int (*thread_fn)(void *data);
	void *data;
	int node;
	struct task_struct *result; // or an error pointer
	struct completion *done;
	struct list_head list;
};

extern struct task_struct *kthreadd_task;
int kthreadd(void *unused);

__printf(4, 5) struct task_struct *kthread_create_on_node(int (*threadfn)(void *data), void *data, int node,
							   const char namefmt[], ...);
struct task_struct *__kthread_create_on_node(int (*threadfn)(void *data), void *data, int node,
					     const char namefmt[], va_list args);
struct task_struct *kthread_create_on_cpu(int (*threadfn)(void *data), void *data, unsigned int cpu,
					  const char *namefmt);
#define kthread_create(threadfn, data, namefmt, ...) \
	::kernel::kthread_create_on_node(threadfn, data, -1, namefmt, ##__VA_ARGS__)

// Creates and wakes.
#define kthread_run(threadfn, data, namefmt, ...)                                                     \
	({                                                                                            \
		struct ::kernel::task_struct *__k = kthread_create(threadfn, data, namefmt, ##__VA_ARGS__); \
		if (!IS_ERR(__k))                                                                     \
			::kernel::wake_up_process(__k);                                               \
		__k;                                                                                  \
	})

int (*kthread_func(struct task_struct *k))(void *);
void *kthread_data(struct task_struct *k);
void *kthread_probe_data(struct task_struct *k);
void get_kthread_comm(char *buf, size_t buf_size, struct task_struct *tsk);
bool set_kthread_struct(struct task_struct *p);
void free_kthread_struct(struct task_struct *k);
int tsk_fork_get_node(struct task_struct *tsk);
// The record of a kernel thread (warns for other tasks), or of any task
// that has one (null otherwise).
struct kthread_struct *to_kthread(struct task_struct *k);
struct kthread_struct *__to_kthread(struct task_struct *p);

void kthread_bind(struct task_struct *k, unsigned int cpu);
void kthread_bind_mask(struct task_struct *k, const struct cpumask *mask);
void kthread_set_per_cpu(struct task_struct *k, int cpu);
bool kthread_is_per_cpu(struct task_struct *k);
int kthread_park(struct task_struct *k);
void kthread_unpark(struct task_struct *k);
int kthread_stop(struct task_struct *k);
int kthread_stop_put(struct task_struct *k);

bool kthread_should_stop(void);
bool kthread_should_park(void);
bool kthread_should_stop_or_park(void);
bool kthread_freezable_should_stop(bool *was_frozen);
void kthread_parkme(void);
[[noreturn]] void kthread_exit(long result);
[[noreturn]] void kthread_complete_and_exit(struct completion *comp, long code);
void kthread_use_mm(struct mm_struct *mm);
void kthread_unuse_mm(struct mm_struct *mm);
void kthread_associate_blkcg(struct cgroup_subsys_state *css);
struct cgroup_subsys_state *kthread_blkcg(void);

// --- kthread workers -------------------------------------------------------

constexpr unsigned int KTW_FREEZABLE = 1u << 0;

struct kthread_work;
typedef void (*kthread_work_func_t)(struct kthread_work *work);

struct kthread_worker {
	unsigned int flags;
	raw_spinlock_t lock;
	struct list_head work_list;
	struct list_head delayed_list;
	struct task_struct *task;
	struct kthread_work *current_work;
};

struct kthread_work {
	struct list_head node;
	kthread_work_func_t func;
	struct kthread_worker *worker;
	int cancel_count; // cancels in progress: the item cannot be queued meanwhile
};

#define KTHREAD_WORK_INIT(work, fn) {{&(work).node, &(work).node}, (fn), nullptr, 0}
inline void kthread_init_work(struct kthread_work *work, kthread_work_func_t fn)
{
	*work = {};
	INIT_LIST_HEAD(&work->node);
	work->func = fn;
}

struct lock_class_key;
void __kthread_init_worker(struct kthread_worker *worker, const char *name, struct lock_class_key *key);
inline void kthread_init_worker(struct kthread_worker *worker) { __kthread_init_worker(worker, "worker", nullptr); }

int kthread_worker_fn(void *worker_ptr);
__printf(2, 3) struct kthread_worker *kthread_create_worker(unsigned int flags, const char namefmt[], ...);
__printf(3, 4) struct kthread_worker *kthread_create_worker_on_cpu(int cpu, unsigned int flags,
								   const char namefmt[], ...);
bool kthread_queue_work(struct kthread_worker *worker, struct kthread_work *work);
void kthread_flush_work(struct kthread_work *work);
void kthread_flush_worker(struct kthread_worker *worker);
bool kthread_cancel_work_sync(struct kthread_work *work);
void kthread_destroy_worker(struct kthread_worker *worker);

// Delayed items (kthread_delayed_work and its timer) wait for the timer
// wheel.

KERNEL_END
