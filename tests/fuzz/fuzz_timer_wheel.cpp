// Differential fuzz of the timer wheel against a model of what its calls
// promise: arming, re-arming, reducing, deleting and moving time in any order,
// a timer never runs before its expiry, never runs unless pending, and has
// run once jiffies passed its expiry by the granularity of the level it was
// placed on. Every call's result matches the model's pending state.
#include <cstdint>
#include <cstring>
#include "morva/jiffies.h"
#include "morva/timer.h"

namespace k = kernel;

namespace {

constexpr int NTIMERS = 16;

struct model {
	bool pending;
	unsigned long expires;
	unsigned long bound; // it must have run once jiffies reached this
};

k::timer_list timers[NTIMERS];
model m[NTIMERS];

[[noreturn]] void fail() { __builtin_trap(); }

// The granularity of the level a distance lands on.
unsigned long granularity(unsigned long d)
{
	unsigned long gran = 1, start = 63;
	while (d >= start && gran < (1ul << 21)) {
		gran <<= 3;
		start <<= 3;
	}
	return gran;
}

void expired(k::timer_list *t)
{
	long i = t - timers;
	if (i < 0 || i >= NTIMERS || !m[i].pending)
		fail(); // ran although not pending
	if (!k::time_after(k::jiffies, m[i].expires))
		fail(); // early
	if (k::timer_pending(t))
		fail();
	m[i].pending = false;
}

void model_arm(int i, unsigned long expires)
{
	m[i].pending = true;
	m[i].expires = expires;
	m[i].bound = expires + granularity(expires - k::jiffies);
}

struct reader {
	const uint8_t *p;
	size_t n;
	uint8_t byte() { return n ? (n--, *p++) : 0; }
	// Distances on every level the wheel has below the clamp.
	unsigned long distance()
	{
		unsigned v = byte() | (unsigned)byte() << 8;
		return (unsigned long)v >> (byte() % 16);
	}
};

void check_due()
{
	for (int i = 0; i < NTIMERS; i++)
		if (m[i].pending && k::time_after_eq(k::jiffies, m[i].bound))
			fail(); // late by more than its granularity
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static bool set_up;
	if (!set_up) {
		set_up = true;
		for (auto &t : timers)
			k::timer_setup(&t, expired, 0);
	}
	reader r{data, size};
	while (r.n) {
		uint8_t op = r.byte();
		int i = r.byte() % NTIMERS;
		k::timer_list *t = &timers[i];
		switch (op % 6) {
		case 0: { // mod_timer
			unsigned long e = k::jiffies + r.distance();
			if (k::mod_timer(t, e) != m[i].pending)
				fail();
			if (!m[i].pending || m[i].expires != e)
				model_arm(i, e);
			break;
		}
		case 1: // timer_delete
			if (k::timer_delete(t) != m[i].pending)
				fail();
			m[i].pending = false;
			break;
		case 2: { // timer_reduce: only ever earlier
			unsigned long e = k::jiffies + r.distance();
			if (k::timer_reduce(t, e) != m[i].pending)
				fail();
			if (!m[i].pending || k::time_before(e, m[i].expires))
				model_arm(i, e);
			if (t->expires != m[i].expires)
				fail();
			break;
		}
		case 3: { // mod_timer_pending: never arms
			unsigned long e = k::jiffies + r.distance();
			if (k::mod_timer_pending(t, e) != m[i].pending)
				fail();
			if (m[i].pending && m[i].expires != e)
				model_arm(i, e);
			if (k::timer_pending(t) != m[i].pending)
				fail();
			break;
		}
		case 4: // add_timer on an inactive timer
			if (!m[i].pending) {
				t->expires = k::jiffies + r.distance();
				k::add_timer(t);
				model_arm(i, t->expires);
			}
			break;
		default: { // time moves; the softirq runs
			unsigned long n = r.byte();
			if (op & 0x80)
				n *= 64;
			k::jiffies_64 += n;
			k::run_timer_softirq();
			check_due();
			break;
		}
		}
	}
	for (int i = 0; i < NTIMERS; i++) {
		k::timer_delete(&timers[i]);
		m[i].pending = false;
	}
	return 0;
}
