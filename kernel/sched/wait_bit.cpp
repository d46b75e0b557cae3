// Bit and variable waits on a shared table of hashed wait-queue heads.
// Waiters of unrelated words share heads; the wake functions match the
// key, so collisions only cost a walk.
#include "morva/wait_bit.h"
#include "morva/errno.h"

// Lets tasks wait for a bit to clear, or for a change to a variable, without a queue in the object
// itself. The address, with the bit number for bit waits, is hashed to a shared head; the sleeper
// queues an entry carrying its key, and a waker passes the same key so that the wake functions can
// pick out matching entries. The wait loops take an action that does the sleeping and whose
// nonzero result ends the wait. Wakers do not change the word: the caller does that first.
KERNEL_BEGIN

#define WQI(n) {__SPIN_LOCK_UNLOCKED(x), {&bit_wait_table[n].head, &bit_wait_table[n].head}}
#define WQI4(n) WQI(n), WQI(n + 1), WQI(n + 2), WQI(n + 3)
#define WQI16(n) WQI4(n), WQI4(n + 4), WQI4(n + 8), WQI4(n + 12)
#define WQI64(n) WQI16(n), WQI16(n + 16), WQI16(n + 32), WQI16(n + 48)

// Usable before wait_bit_init runs: every head starts out empty.
constinit struct wait_queue_head bit_wait_table[WAIT_TABLE_SIZE] = {WQI64(0), WQI64(64), WQI64(128), WQI64(192)};

namespace {

constexpr u32 GOLDEN_RATIO_32 = 0x61C88647;

// Keeps the top bits of the product, where the multiplication mixes best. With bits = 8, val 1
// gives 0x61C88647 >> 24 = 97 and val 2 gives 195. bits must be 1 to 32, as a shift by 32 is
// undefined.
inline u32 hash_32(u32 val, unsigned int bits) { return (u32)(val * GOLDEN_RATIO_32) >> (32 - bits); }

// Valid only for entries embedded in a wait_bit_queue_entry, so the two wake functions here must
// not be installed on a bare wait_queue_entry.
inline wait_bit_queue_entry *wbq_of(wait_queue_entry *e)
{
	return (wait_bit_queue_entry *)((char *)e - __builtin_offsetof(wait_bit_queue_entry, wq_entry));
}

inline void init_bit_waiter(wait_bit_queue_entry *w, unsigned long *word, int bit)
{
	w->key.flags = word;
	w->key.bit_nr = bit;
	w->key.timeout = 0;
	w->wq_entry.flags = 0;
	w->wq_entry.private_ = get_current();
	w->wq_entry.func = wake_bit_function;
	INIT_LIST_HEAD(&w->wq_entry.entry);
}

} // namespace

void wait_bit_init(void)
{
	// Resets the list heads, so it must run before anyone is queued; a waiter already there would
	// be cut off.
	for (auto &h : bit_wait_table)
		init_waitqueue_head(&h);
}

struct wait_queue_head *bit_waitqueue(unsigned long *word, int bit)
{
	// The shift frees five low bits for bit numbers 0 to 31: word 0x1000, bit 3 gives 0x20003.
	// Address bits lost at the top only cause more collisions.
	u32 val = ((u32)(unsigned long)word << 5) | (u32)bit;
	return &bit_wait_table[hash_32(val, WAIT_TABLE_BITS)];
}

// The same hash on the address alone; the index is still the top
// WAIT_TABLE_BITS of the product, or it would run past the table.
struct wait_queue_head *__var_waitqueue(void *p)
{
	return &bit_wait_table[hash_32((u32)(unsigned long)p, WAIT_TABLE_BITS)];
}

int wake_bit_function(wait_queue_entry *wq_entry, unsigned int mode, int sync, void *arg)
{
	auto *key = (wait_bit_key *)arg;
	wait_bit_queue_entry *wait_bit = wbq_of(wq_entry);
	// The order matters: a variable waker sharing this head passes bit_nr -1, and the key
	// comparison rejects it before test_bit can use that number. If the bit is set again, the
	// waiter sleeps on and the wake-up budget is untouched.
	if (wait_bit->key.flags != key->flags || wait_bit->key.bit_nr != key->bit_nr ||
	    test_bit((unsigned int)key->bit_nr, key->flags))
		return 0;
	return autoremove_wake_function(wq_entry, mode, sync, key);
}

int var_wake_function(wait_queue_entry *wq_entry, unsigned int mode, int sync, void *arg)
{
	auto *key = (wait_bit_key *)arg;
	wait_bit_queue_entry *wbq_entry = wbq_of(wq_entry);
	// No state is tested, as a variable has no single bit to look at; the waiter must recheck its
	// own condition.
	if (wbq_entry->key.flags != key->flags || wbq_entry->key.bit_nr != key->bit_nr)
		return 0;
	return autoremove_wake_function(wq_entry, mode, sync, key);
}

void init_wait_var_entry(wait_bit_queue_entry *wbq_entry, void *var, int flags)
{
	*wbq_entry = wait_bit_queue_entry{};
	wbq_entry->key.flags = (unsigned long *)var;
	// Differs from any real bit number, so a bit waiter on the same address never matches a
	// variable wake-up.
	wbq_entry->key.bit_nr = -1;
	wbq_entry->key.timeout = 0;
	wbq_entry->wq_entry.flags = (unsigned int)flags;
	wbq_entry->wq_entry.private_ = get_current();
	wbq_entry->wq_entry.func = var_wake_function;
	INIT_LIST_HEAD(&wbq_entry->wq_entry.entry);
}

int __wait_on_bit(wait_queue_head *wq_head, wait_bit_queue_entry *wbq_entry, wait_bit_action_f *action,
		  unsigned int mode)
{
	int ret = 0;
	do {
		prepare_to_wait(wq_head, &wbq_entry->wq_entry, (int)mode);
		// Queued and in the sleeping state by now, so a bit cleared after this test still brings a
		// wake-up. If it is already clear, the action is skipped and ret stays 0.
		if (test_bit((unsigned int)wbq_entry->key.bit_nr, wbq_entry->key.flags))
			ret = (*action)(&wbq_entry->key, (int)mode);
	} while (test_bit_acquire((unsigned int)wbq_entry->key.bit_nr, wbq_entry->key.flags) && !ret);
	finish_wait(wq_head, &wbq_entry->wq_entry);
	return ret;
}

// Returns 0 with the bit set on the caller's behalf, or the action's error without it. Waiters are
// exclusive because only one can win the bit.
int __wait_on_bit_lock(wait_queue_head *wq_head, wait_bit_queue_entry *wbq_entry, wait_bit_action_f *action,
		       unsigned int mode)
{
	int ret = 0;
	for (;;) {
		prepare_to_wait_exclusive(wq_head, &wbq_entry->wq_entry, (int)mode);
		if (test_bit((unsigned int)wbq_entry->key.bit_nr, wbq_entry->key.flags)) {
			ret = action(&wbq_entry->key, (int)mode);
			// Giving up: a last try may still win the bit.
			if (ret) {
				// Leaves the queue before the last try, so later wake-ups go to other waiters. If
				// one was already spent on this task, the try takes the free bit instead of
				// leaving it with nobody woken.
				finish_wait(wq_head, &wbq_entry->wq_entry);
				if (!test_and_set_bit((unsigned int)wbq_entry->key.bit_nr, wbq_entry->key.flags))
					return 0;
				return ret;
			}
		}
		// Being woken is no promise of the bit: another task may set it first, and then the loop
		// queues again.
		if (!test_and_set_bit((unsigned int)wbq_entry->key.bit_nr, wbq_entry->key.flags)) {
			finish_wait(wq_head, &wbq_entry->wq_entry);
			return 0;
		}
	}
}

int out_of_line_wait_on_bit(unsigned long *word, int bit, wait_bit_action_f *action, unsigned int mode)
{
	wait_queue_head *wq_head = bit_waitqueue(word, bit);
	wait_bit_queue_entry wq_entry;
	init_bit_waiter(&wq_entry, word, bit);
	return __wait_on_bit(wq_head, &wq_entry, action, mode);
}

int out_of_line_wait_on_bit_timeout(unsigned long *word, int bit, wait_bit_action_f *action, unsigned int mode,
				    unsigned long timeout)
{
	wait_queue_head *wq_head = bit_waitqueue(word, bit);
	wait_bit_queue_entry wq_entry;
	init_bit_waiter(&wq_entry, word, bit);
	// An absolute deadline fixed once, so repeated wake-ups do not extend the wait. It takes
	// effect only with an action that reads it, such as bit_wait_timeout.
	wq_entry.key.timeout = jiffies + timeout;
	return __wait_on_bit(wq_head, &wq_entry, action, mode);
}

int out_of_line_wait_on_bit_lock(unsigned long *word, int bit, wait_bit_action_f *action, unsigned int mode)
{
	wait_queue_head *wq_head = bit_waitqueue(word, bit);
	wait_bit_queue_entry wq_entry;
	init_bit_waiter(&wq_entry, word, bit);
	return __wait_on_bit_lock(wq_head, &wq_entry, action, mode);
}

void __wake_up_bit(wait_queue_head *wq_head, unsigned long *word, int bit)
{
	wait_bit_key key = {word, bit, 0};
	// Looks without the lock, so the caller needs a full barrier between changing the word and
	// this call. Otherwise the waker may see an empty queue while the waiter still sees the old
	// value.
	if (waitqueue_active(wq_head))
		__wake_up(wq_head, TASK_NORMAL, 1, &key);
}

void wake_up_bit(unsigned long *word, int bit) { __wake_up_bit(bit_waitqueue(word, bit), word, bit); }
void wake_up_var(void *var) { __wake_up_bit(__var_waitqueue(var), (unsigned long *)var, -1); }

int bit_wait(wait_bit_key *word, int mode)
{
	// Relies on the wait loop having set the task state. The signal check honours mode, so an
	// uninterruptible wait returns 0 here.
	schedule();
	if (signal_pending_state((unsigned int)mode, get_current()))
		return -EINTR;
	return 0;
}

int bit_wait_io(wait_bit_key *word, int mode)
{
	io_schedule_timeout(MAX_SCHEDULE_TIMEOUT);
	if (signal_pending_state((unsigned int)mode, get_current()))
		return -EINTR;
	return 0;
}

int bit_wait_timeout(wait_bit_key *word, int mode)
{
	unsigned long now = jiffies;
	// The signed difference survives counter wrap. With 32-bit jiffies, now 0xFFFFFFFE and a
	// deadline of 5 give -7, so 7 ticks remain.
	if ((long)(now - word->timeout) >= 0)
		return -EAGAIN;
	// Reuses the same now, so the sleep length is positive. Expiry during the sleep still returns
	// 0; the next round reports -EAGAIN if the bit remains set.
	schedule_timeout((long)(word->timeout - now));
	if (signal_pending_state((unsigned int)mode, get_current()))
		return -EINTR;
	return 0;
}

int bit_wait_io_timeout(wait_bit_key *word, int mode)
{
	unsigned long now = jiffies;
	if ((long)(now - word->timeout) >= 0)
		return -EAGAIN;
	// Differs from bit_wait_timeout only in sleeping through io_schedule_timeout, which accounts
	// the time as I/O wait.
	io_schedule_timeout((long)(word->timeout - now));
	if (signal_pending_state((unsigned int)mode, get_current()))
		return -EINTR;
	return 0;
}

KERNEL_END
