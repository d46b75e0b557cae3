// taus113: L'Ecuyer's maximally equidistributed combined Tausworthe
// generator. Fast and small; not for anything that must be unguessable.
#include "morva/prandom.h"
#include "morva/string.h"
#include "morva/text_services.h"
#include "asm/setup.h"

// Advances four shift-register words in the caller's rnd_state and XORs them into one 32-bit
// result; the byte filler and the seeder both run on that step, and no lock is taken here.
KERNEL_BEGIN

u32 prandom_u32_state(struct rnd_state *state)
{
	state->s1 = ((state->s1 & 0xfffffffeu) << 18) ^ (((state->s1 << 6) ^ state->s1) >> 13);
	state->s2 = ((state->s2 & 0xfffffff8u) << 2) ^ (((state->s2 << 2) ^ state->s2) >> 27);
	state->s3 = ((state->s3 & 0xfffffff0u) << 7) ^ (((state->s3 << 13) ^ state->s3) >> 21);
	state->s4 = ((state->s4 & 0xffffff80u) << 13) ^ (((state->s4 << 3) ^ state->s4) >> 12);
	return state->s1 ^ state->s2 ^ state->s3 ^ state->s4;
}

void prandom_bytes_state(struct rnd_state *state, void *buf, size_t bytes)
{
	u8 *p = static_cast<u8 *>(buf);
	for (; bytes >= 4; bytes -= 4, p += 4) {
		u32 v = prandom_u32_state(state);
		memcpy(p, &v, 4);
	}
	if (bytes) {
		// One more step supplies the last 1 to 3 bytes, low byte first; its remaining bytes are
		// dropped.
		u32 rem = prandom_u32_state(state);
		for (; bytes; bytes--, rem >>= 8)
			*p++ = (u8)rem;
	}
}

// Each component needs a minimum value or it degenerates.
static u32 raise_min(u32 x, u32 m) { return x < m ? x + m : x; }

void prandom_seed_full_state(struct rnd_state *pcpu_state)
{
	for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
		struct rnd_state *s = &pcpu_state[cpu];
		u32 seeds[4];
		get_random_bytes(seeds, sizeof(seeds));
		// Below its minimum a word holds only bits the step masks off, so it sticks at 0: s1 = 1
		// gives (0 << 18) ^ (65 >> 13) = 0.
		s->s1 = raise_min(seeds[0], 2);
		s->s2 = raise_min(seeds[1], 8);
		s->s3 = raise_min(seeds[2], 16);
		s->s4 = raise_min(seeds[3], 128);
		for (int i = 0; i < 10; i++)
			prandom_u32_state(s);
	}
}

KERNEL_END
