// Process identifiers: reference-counted pid handles carrying one number per
// level of nested pid namespaces and the tasks that use each handle as
// thread, thread-group, process-group and session id; the pid namespace
// fields the allocator uses.
#pragma once
#include "morva/types.h"
#include "morva/list.h"
#include "morva/refcount.h"
#include "morva/spinlock_types.h"
#include "morva/rcupdate.h"
#include "morva/idr.h"
#include "morva/wait.h"

KERNEL_BEGIN

struct task_struct;
struct user_namespace;
struct kmem_cache;
struct file;

enum pid_type {
	PIDTYPE_PID,
	PIDTYPE_TGID,
	PIDTYPE_PGID,
	PIDTYPE_SID,
	PIDTYPE_MAX,
};

struct pid_namespace;

struct upid {
	int nr;
	struct pid_namespace *ns;
};

struct pid {
	refcount_t count;
	unsigned int level;
	spinlock_t lock;
	void *fs_state;          // the pid file system's
	u64 inode_number;
	struct hlist_head tasks[PIDTYPE_MAX];
	struct hlist_head inode_list;
	wait_queue_head_t wait_pidfd;
	struct callback_head rcu;
	struct upid numbers[1];  // level + 1 entries
};
static_assert(sizeof(struct pid) == 72, "the initial namespace's handle");

// While set, a namespace hands out new numbers.
constexpr unsigned int PIDNS_ADDING = 1u << 31;

struct pid_namespace {
	struct idr idr;
	struct callback_head rcu;
	unsigned int pid_allocated;   // live numbers | PIDNS_ADDING
	struct task_struct *child_reaper;
	struct kmem_cache *pid_cachep;
	unsigned int level;
	struct pid_namespace *parent;
	struct user_namespace *user_ns;
	struct ucounts *ucounts;
	int reboot;
	refcount_t ns_count;
};

extern struct pid init_struct_pid;
extern struct pid_namespace init_pid_ns;
extern int pid_max;
extern int pid_max_min;
extern int pid_max_max;
constexpr int PID_MAX_DEFAULT = 0x8000;
constexpr int RESERVED_PIDS = 300;

struct pid *alloc_pid(struct pid_namespace *ns, pid_t *set_tid, size_t set_tid_size);
void free_pid(struct pid *pid);
void put_pid(struct pid *pid);
inline struct pid *get_pid(struct pid *pid)
{
	if (pid)
		refcount_inc(&pid->count);
	return pid;
}
void attach_pid(struct task_struct *task, enum pid_type type);
void detach_pid(struct task_struct *task, enum pid_type type);
void change_pid(struct task_struct *task, enum pid_type type, struct pid *pid);
void exchange_tids(struct task_struct *left, struct task_struct *right);
void transfer_pid(struct task_struct *old, struct task_struct *new_, enum pid_type type);
void disable_pid_allocation(struct pid_namespace *ns);

struct task_struct *pid_task(struct pid *pid, enum pid_type type);
struct task_struct *get_pid_task(struct pid *pid, enum pid_type type);
struct pid *get_task_pid(struct task_struct *task, enum pid_type type);
struct pid *find_pid_ns(int nr, struct pid_namespace *ns);
struct pid *find_vpid(int nr);
struct pid *find_get_pid(int nr);
struct pid *find_ge_pid(int nr, struct pid_namespace *ns);
struct task_struct *find_task_by_pid_ns(pid_t nr, struct pid_namespace *ns);
struct task_struct *find_task_by_vpid(pid_t nr);
struct task_struct *find_get_task_by_vpid(pid_t nr);

struct pid_namespace *task_active_pid_ns(struct task_struct *tsk);
pid_t pid_nr_ns(struct pid *pid, struct pid_namespace *ns);
pid_t pid_vnr(struct pid *pid);
pid_t __task_pid_nr_ns(struct task_struct *task, enum pid_type type, struct pid_namespace *ns);
inline pid_t pid_nr(struct pid *pid) { return pid ? pid->numbers[0].nr : 0; }
inline struct pid_namespace *ns_of_pid(struct pid *pid) { return pid ? pid->numbers[pid->level].ns : nullptr; }
// True when the pid's number at its own level is 1 (a namespace's init).
inline bool is_child_reaper(struct pid *pid) { return pid->numbers[pid->level].nr == 1; }

void pid_idr_init(void);

KERNEL_END
