// The lock contention tracepoints and their text output.
#include "trace/events/lock.h"
#include "morva/errno.h"
#include "morva/spinlock.h"
#include "morva/sprintf.h"

// Keeps a fixed table of probe callbacks for each of the two contention events and calls them when
// an event fires. Registration and removal are serialized by one spinlock shared by both tables,
// while the iterators take no lock and rely on release stores and acquire loads of each slot's
// function pointer. The raw output functions are separate: they only format event fields into a
// caller's buffer.
KERNEL_BEGIN

constinit struct lock_tracepoint __tracepoint_contention_begin = {"contention_begin", 0, {}};
constinit struct lock_tracepoint __tracepoint_contention_end = {"contention_end", 0, {}};

namespace {

constinit DEFINE_SPINLOCK(tracepoint_lock);

// Scans the whole table before storing, since a duplicate may sit after the first free slot. The
// same function may be registered again with different data, as the pair is the key. Returns
// -ENOSPC when no slot is free.
int tp_register(lock_tracepoint *tp, void *func, void *data)
{
	spin_guard_irqsave g(&tracepoint_lock);
	int ret = -ENOSPC, slot = -1;
	for (int i = 0; i < LOCK_TRACE_MAX_PROBES; i++) {
		void *f = __atomic_load_n(&tp->probes[i].func, __ATOMIC_RELAXED);
		if (f == func && tp->probes[i].data == data) {
			ret = -EEXIST;
			// Drops a free slot found earlier: with slot 0 free and the pair in slot 1, nothing
			// may be stored.
			slot = -1;
			break;
		}
		if (!f && slot < 0)
			slot = i;
	}
	if (slot >= 0) {
		// Data goes in before the function pointer, so an iterator that loads the new pointer with
		// acquire also sees its data.
		tp->probes[slot].data = data;
		__atomic_store_n(&tp->probes[slot].func, func, __ATOMIC_RELEASE);
		__atomic_fetch_add(&tp->enabled, 1, __ATOMIC_RELEASE);
		ret = 0;
	}
	return ret;
}

int tp_unregister(lock_tracepoint *tp, void *func, void *data)
{
	spin_guard_irqsave g(&tracepoint_lock);
	for (int i = 0; i < LOCK_TRACE_MAX_PROBES; i++) {
		if (tp->probes[i].func == func && tp->probes[i].data == data) {
			// A null function marks the slot free for tp_register; the data may stay, since
			// iterators skip the slot.
			__atomic_store_n(&tp->probes[i].func, (void *)nullptr, __ATOMIC_RELEASE);
			__atomic_fetch_sub(&tp->enabled, 1, __ATOMIC_RELEASE);
			return 0;
		}
	}
	return -ENOENT;
}

struct flag_name {
	unsigned int mask;
	const char *name;
};

constexpr flag_name lock_flag_names[] = {
	{LCB_F_SPIN, "SPIN"}, {LCB_F_READ, "READ"},     {LCB_F_WRITE, "WRITE"},
	{LCB_F_RT, "RT"},     {LCB_F_PERCPU, "PERCPU"}, {LCB_F_MUTEX, "MUTEX"},
};

} // namespace

void __probestub_contention_begin(void *data, void *lock_addr, unsigned int flags) {}
void __probestub_contention_end(void *data, void *lock_addr, int ret) {}

void __traceiter_contention_begin(void *data, void *lock_addr, unsigned int flags)
{
	for (auto &p : __tracepoint_contention_begin.probes) {
		auto fn = (contention_begin_probe_t)__atomic_load_n(&p.func, __ATOMIC_ACQUIRE);
		if (fn)
			fn(p.data, lock_addr, flags);
	}
}

void __traceiter_contention_end(void *data, void *lock_addr, int ret)
{
	for (auto &p : __tracepoint_contention_end.probes) {
		auto fn = (contention_end_probe_t)__atomic_load_n(&p.func, __ATOMIC_ACQUIRE);
		if (fn)
			fn(p.data, lock_addr, ret);
	}
}

int register_trace_contention_begin(contention_begin_probe_t probe, void *data)
{
	return tp_register(&__tracepoint_contention_begin, (void *)probe, data);
}
int unregister_trace_contention_begin(contention_begin_probe_t probe, void *data)
{
	return tp_unregister(&__tracepoint_contention_begin, (void *)probe, data);
}
int register_trace_contention_end(contention_end_probe_t probe, void *data)
{
	return tp_register(&__tracepoint_contention_end, (void *)probe, data);
}
int unregister_trace_contention_end(contention_end_probe_t probe, void *data)
{
	return tp_unregister(&__tracepoint_contention_end, (void *)probe, data);
}

int trace_raw_output_contention_begin(char *buf, size_t size, void *lock_addr, unsigned int flags)
{
	char names[64];
	size_t len = 0;
	names[0] = 0;
	for (const auto &f : lock_flag_names) {
		if (!(flags & f.mask))
			continue;
		// scnprintf returns the characters actually stored, so len stays within the array. SPIN
		// with MUTEX gives "SPIN" (len 4), then "|MUTEX" (len 10).
		len += (size_t)scnprintf(names + len, sizeof names - len, "%s%s", len ? "|" : "", f.name);
	}
	// The return value is the full length wanted, which exceeds what was stored if size is too
	// small.
	return snprintf(buf, size, "%p (flags=%s)\n", lock_addr, names);
}

int trace_raw_output_contention_end(char *buf, size_t size, void *lock_addr, int ret)
{
	return snprintf(buf, size, "%p (ret=%d)\n", lock_addr, ret);
}

KERNEL_END
