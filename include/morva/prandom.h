// Fast non-cryptographic pseudo-random numbers: the combined Tausworthe
// generator taus113 with caller-held state.
#pragma once
#include "morva/types.h"

KERNEL_BEGIN

struct rnd_state {
	u32 s1, s2, s3, s4;
};

u32 prandom_u32_state(struct rnd_state *state);
void prandom_bytes_state(struct rnd_state *state, void *buf, size_t bytes);
// Seeds the state of every possible CPU (an array of NR_CPUS states until
// per-CPU areas exist) from the system random source.
void prandom_seed_full_state(struct rnd_state *pcpu_state);

KERNEL_END
