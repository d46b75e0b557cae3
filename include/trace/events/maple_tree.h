// Trace events of the maple tree (system "maple_tree"). Each site costs a
// load and a predicted branch while no probe is attached.
#pragma once
#include "morva/types.h"

KERNEL_BEGIN

struct ma_state;

struct trace_event_raw_ma_read {
	const char *fn;
	unsigned long min, max, index, last;
	void *node;
};
struct trace_event_raw_ma_write {
	const char *fn;
	unsigned long min, max, index, last, piv;
	void *val;
	void *node;
};

#define MA_READ_FMT "%s\tNode: %p (%lu %lu) range: %lu-%lu"
#define MA_OP_FMT "%s\tNode: %p (%lu %lu) range: %lu-%lu"
#define MA_WRITE_FMT "%s\tNode %p (%lu %lu) range:%lu-%lu piv (%lu) val %p"

// An event's switch and its probe; ma_read and ma_op share the record kind.
struct maple_tracepoint {
	const char *name;
	bool enabled;
	void (*probe_read)(void *data, const struct trace_event_raw_ma_read *rec);
	void (*probe_write)(void *data, const struct trace_event_raw_ma_write *rec);
	void *data;
};

extern struct maple_tracepoint __tracepoint_ma_read;
extern struct maple_tracepoint __tracepoint_ma_op;
extern struct maple_tracepoint __tracepoint_ma_write;

void __trace_ma_read(struct maple_tracepoint *tp, const char *fn, const struct ma_state *mas);
void __trace_ma_write(const char *fn, const struct ma_state *mas, unsigned long piv, void *val);

inline bool maple_trace_on(const struct maple_tracepoint *tp)
{
	return __builtin_expect(__atomic_load_n(&tp->enabled, __ATOMIC_RELAXED), 0);
}
inline void trace_ma_read(const char *fn, const struct ma_state *mas)
{
	if (maple_trace_on(&__tracepoint_ma_read))
		__trace_ma_read(&__tracepoint_ma_read, fn, mas);
}
inline void trace_ma_op(const char *fn, const struct ma_state *mas)
{
	if (maple_trace_on(&__tracepoint_ma_op))
		__trace_ma_read(&__tracepoint_ma_op, fn, mas);
}
inline void trace_ma_write(const char *fn, const struct ma_state *mas, unsigned long piv, void *val)
{
	if (maple_trace_on(&__tracepoint_ma_write))
		__trace_ma_write(fn, mas, piv, val);
}

KERNEL_END
