// Lock contention events of the trace system "lock": a task starts waiting
// for a sleeping lock (contention_begin) and stops (contention_end). With no
// probe attached an emission point costs one load and a not-taken branch.
#pragma once
#include "morva/types.h"

KERNEL_BEGIN

constexpr unsigned int LCB_F_SPIN = 0x01u;
constexpr unsigned int LCB_F_READ = 0x02u;
constexpr unsigned int LCB_F_WRITE = 0x04u;
constexpr unsigned int LCB_F_RT = 0x08u;
constexpr unsigned int LCB_F_PERCPU = 0x10u;
constexpr unsigned int LCB_F_MUTEX = 0x20u;

typedef void (*contention_begin_probe_t)(void *data, void *lock_addr, unsigned int flags);
typedef void (*contention_end_probe_t)(void *data, void *lock_addr, int ret);

#define LOCK_TRACE_MAX_PROBES 4

struct lock_tracepoint_probe {
	void *func;
	void *data;
};

struct lock_tracepoint {
	const char *name;
	int enabled; // number of probes attached
	struct lock_tracepoint_probe probes[LOCK_TRACE_MAX_PROBES];
};

extern struct lock_tracepoint __tracepoint_contention_begin;
extern struct lock_tracepoint __tracepoint_contention_end;

void __traceiter_contention_begin(void *data, void *lock_addr, unsigned int flags);
void __traceiter_contention_end(void *data, void *lock_addr, int ret);
void __probestub_contention_begin(void *data, void *lock_addr, unsigned int flags);
void __probestub_contention_end(void *data, void *lock_addr, int ret);

// 0, -EEXIST (already attached) or -ENOSPC.
int register_trace_contention_begin(contention_begin_probe_t probe, void *data);
int unregister_trace_contention_begin(contention_begin_probe_t probe, void *data);
int register_trace_contention_end(contention_end_probe_t probe, void *data);
int unregister_trace_contention_end(contention_end_probe_t probe, void *data);

// Text output of a record: "%p (flags=%s)\n" with the flag names joined by
// "|", and "%p (ret=%d)\n". Return the snprintf-style length.
int trace_raw_output_contention_begin(char *buf, size_t size, void *lock_addr, unsigned int flags);
int trace_raw_output_contention_end(char *buf, size_t size, void *lock_addr, int ret);

inline void trace_contention_begin(void *lock_addr, unsigned int flags)
{
	if (unlikely(__atomic_load_n(&__tracepoint_contention_begin.enabled, __ATOMIC_RELAXED)))
		__traceiter_contention_begin(nullptr, lock_addr, flags);
}

inline void trace_contention_end(void *lock_addr, int ret)
{
	if (unlikely(__atomic_load_n(&__tracepoint_contention_end.enabled, __ATOMIC_RELAXED)))
		__traceiter_contention_end(nullptr, lock_addr, ret);
}

KERNEL_END
