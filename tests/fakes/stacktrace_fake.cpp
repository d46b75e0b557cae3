// Fake stack-trace services: entries print as "%*s0x%08lx\n" lines (no
// symbols yet), and the interrupt-entry code is a range the test sets.
#include "fakes/stacktrace_fake.h"
#include <cstdio>
#include "morva/stackdepot.h"

namespace {
unsigned long irq_start, irq_end;
fakes::printed_trace last;
int nprinted;
} // namespace

namespace fakes {
void set_irqentry_range(unsigned long start, unsigned long end)
{
	irq_start = start;
	irq_end = end;
}
const printed_trace &last_printed_trace() { return last; }
int printed_traces() { return nprinted; }
} // namespace fakes

namespace kernel {
unsigned int filter_irq_stacks(unsigned long *entries, unsigned int nr_entries)
{
	for (unsigned int i = 0; i < nr_entries; i++)
		if (entries[i] >= irq_start && entries[i] < irq_end)
			return i + 1;
	return nr_entries;
}

void stack_trace_print(const unsigned long *trace, unsigned int nr_entries, int spaces)
{
	last.entries.assign(trace, trace + nr_entries);
	last.spaces = spaces;
	nprinted++;
}

int stack_trace_snprint(char *buf, size_t size, const unsigned long *entries, unsigned int nr_entries, int spaces)
{
	int total = 0;
	for (unsigned int i = 0; i < nr_entries && (size_t)total < size; i++) {
		int n = std::snprintf(buf + total, size - (size_t)total, "%*s0x%08lx\n", spaces, "", entries[i]);
		if (n < 0)
			break;
		total += n;
	}
	return total < (int)size ? total : (int)size - 1;
}
} // namespace kernel
