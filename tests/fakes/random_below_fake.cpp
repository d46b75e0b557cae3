// Fake of the bounded random-number service: a fixed, repeatable sequence.
#include <atomic>
#include "morva/types.h"

namespace {
std::atomic<unsigned int> state{0x2545f491};
}

namespace kernel {
u32 __get_random_u32_below(u32 ceil)
{
	unsigned int v = state.load();
	while (!state.compare_exchange_weak(v, v * 1664525u + 1013904223u))
		;
	v = v * 1664525u + 1013904223u;
	return (u32)(((u64)v * ceil) >> 32);
}
} // namespace kernel
