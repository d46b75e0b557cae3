// Bit and variable waits on one shared table of hashed wait-queue heads:
// sleep until a bit of a word clears (or can be taken), or until a
// variable changes. Wakers must make the change visible with a full
// barrier before wake_up_bit/wake_up_var: the wake-up looks for waiters
// without the head's lock.
#pragma once
#include "morva/wait.h"
#include "morva/bitops.h"

KERNEL_BEGIN

struct wait_bit_key {
	unsigned long *flags; // the word, or the variable's address
	int bit_nr;           // -1 for variable waits
	unsigned long timeout; // absolute jiffies, timed waits only
};

struct wait_bit_queue_entry {
	struct wait_bit_key key;
	struct wait_queue_entry wq_entry;
};

constexpr int WAIT_ATOMIC_T_BIT_NR = -1;
constexpr int WAIT_TABLE_BITS = 8;
constexpr int WAIT_TABLE_SIZE = 1 << WAIT_TABLE_BITS;

typedef int wait_bit_action_f(struct wait_bit_key *key, int mode);

extern struct wait_queue_head bit_wait_table[WAIT_TABLE_SIZE];

void wait_bit_init(void);
struct wait_queue_head *bit_waitqueue(unsigned long *word, int bit);
struct wait_queue_head *__var_waitqueue(void *p);
int wake_bit_function(struct wait_queue_entry *wq_entry, unsigned int mode, int sync, void *key);
int var_wake_function(struct wait_queue_entry *wq_entry, unsigned int mode, int sync, void *key);
void init_wait_var_entry(struct wait_bit_queue_entry *wbq_entry, void *var, int flags);
int __wait_on_bit(struct wait_queue_head *wq_head, struct wait_bit_queue_entry *wbq_entry,
		  wait_bit_action_f *action, unsigned int mode);
int __wait_on_bit_lock(struct wait_queue_head *wq_head, struct wait_bit_queue_entry *wbq_entry,
		       wait_bit_action_f *action, unsigned int mode);
int out_of_line_wait_on_bit(unsigned long *word, int bit, wait_bit_action_f *action, unsigned int mode);
int out_of_line_wait_on_bit_timeout(unsigned long *word, int bit, wait_bit_action_f *action, unsigned int mode,
				    unsigned long timeout);
int out_of_line_wait_on_bit_lock(unsigned long *word, int bit, wait_bit_action_f *action, unsigned int mode);
void __wake_up_bit(struct wait_queue_head *wq_head, unsigned long *word, int bit);
void wake_up_bit(unsigned long *word, int bit);
void wake_up_var(void *var);

int bit_wait(struct wait_bit_key *key, int mode);
int bit_wait_io(struct wait_bit_key *key, int mode);
int bit_wait_timeout(struct wait_bit_key *key, int mode);
int bit_wait_io_timeout(struct wait_bit_key *key, int mode);

// 0 once the bit is clear (or when it already was), else the error of
// the sleep (-EINTR for a signal the mode admits).
inline int wait_on_bit(unsigned long *word, int bit, unsigned int mode)
{
	if (!test_bit_acquire((unsigned int)bit, word))
		return 0;
	return out_of_line_wait_on_bit(word, bit, bit_wait, mode);
}

inline int wait_on_bit_io(unsigned long *word, int bit, unsigned int mode)
{
	if (!test_bit_acquire((unsigned int)bit, word))
		return 0;
	return out_of_line_wait_on_bit(word, bit, bit_wait_io, mode);
}

inline int wait_on_bit_timeout(unsigned long *word, int bit, unsigned int mode, unsigned long timeout)
{
	if (!test_bit_acquire((unsigned int)bit, word))
		return 0;
	return out_of_line_wait_on_bit_timeout(word, bit, bit_wait_timeout, mode, timeout);
}

// 0 once the caller has set the bit itself.
inline int wait_on_bit_lock(unsigned long *word, int bit, unsigned int mode)
{
	if (!test_and_set_bit((unsigned int)bit, word))
		return 0;
	return out_of_line_wait_on_bit_lock(word, bit, bit_wait, mode);
}

inline void clear_and_wake_up_bit(int bit, unsigned long *word)
{
	clear_bit_unlock((unsigned int)bit, word);
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	wake_up_bit(word, bit);
}

CXX_BEGIN
template <typename Cond> long __wait_var_event_common(void *var, Cond cond, unsigned int state, bool timed, long timeout)
{
	long ret = timed ? timeout : 0;
	if (cond())
		return timed ? (ret ? ret : 1) : 0;
	struct wait_queue_head *wq_head = __var_waitqueue(var);
	struct wait_bit_queue_entry wbq_entry;
	init_wait_var_entry(&wbq_entry, var, 0);
	ret = __wait_event_loop([&] { return prepare_to_wait_event(wq_head, &wbq_entry.wq_entry, (int)state); }, cond,
				state, timed, ret);
	finish_wait(wq_head, &wbq_entry.wq_entry);
	return ret;
}
CXX_END

KERNEL_END

#define __WVAR_COND(condition) [&]() -> bool { return (condition); }
#define wait_var_event(var, condition) \
	((void)::kernel::__wait_var_event_common((void *)(var), __WVAR_COND(condition), ::kernel::TASK_UNINTERRUPTIBLE, false, 0))
#define wait_var_event_killable(var, condition) \
	((int)::kernel::__wait_var_event_common((void *)(var), __WVAR_COND(condition), ::kernel::TASK_KILLABLE, false, 0))
#define wait_var_event_interruptible(var, condition) \
	((int)::kernel::__wait_var_event_common((void *)(var), __WVAR_COND(condition), ::kernel::TASK_INTERRUPTIBLE, false, 0))
#define wait_var_event_timeout(var, condition, timeout)                                                      \
	(::kernel::__wait_var_event_common((void *)(var), __WVAR_COND(condition), ::kernel::TASK_UNINTERRUPTIBLE, \
					   true, (timeout)))
