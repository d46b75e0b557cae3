// Test stand-in for the stack-trace services (printing and the interrupt-
// entry filter) until the unwinder and kallsyms land.
#pragma once
#include <string>
#include <vector>

namespace fakes {
// Addresses in [start, end) count as interrupt-entry code for
// filter_irq_stacks; an empty range (the default) matches nothing.
void set_irqentry_range(unsigned long start, unsigned long end);
// What stack_trace_print was last asked to print, and how often.
struct printed_trace {
	std::vector<unsigned long> entries;
	int spaces;
};
const printed_trace &last_printed_trace();
int printed_traces();
} // namespace fakes
