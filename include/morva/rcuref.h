// rcuref_t: a reference count for objects found under RCU without a lock.
// It holds references minus one; exactly one put sees the last reference
// go and gets true. Zones (unsigned): 0..0x7fffffff live, 0x80000000..
// 0xbfffffff saturated, 0xc0000000..0xfffffffe released (dead), 0xffffffff
// last reference just dropped.
#pragma once
#include "morva/atomic.h"

#define RCUREF_ONEREF 0x00000000u
#define RCUREF_MAXREF 0x7fffffffu
#define RCUREF_SATURATED 0xa0000000u
#define RCUREF_RELEASED 0xc0000000u
#define RCUREF_DEAD 0xe0000000u
#define RCUREF_NOREF 0xffffffffu

KERNEL_BEGIN

typedef struct {
	atomic_t refcnt;
} rcuref_t;

#define RCUREF_INIT(i) {ATOMIC_INIT((int)((unsigned)(i) - 1u))}

bool rcuref_get_slowpath(rcuref_t *ref);
bool rcuref_put_slowpath(rcuref_t *ref, unsigned int cnt);

inline void rcuref_init(rcuref_t *ref, unsigned int cnt) { atomic_set(&ref->refcnt, (int)(cnt - 1)); }

// Number of references (0 when released or dead).
inline unsigned int rcuref_read(rcuref_t *ref)
{
	unsigned int c = (unsigned int)atomic_read(&ref->refcnt);
	return c >= RCUREF_RELEASED ? 0 : c + 1;
}

inline bool __must_check rcuref_get(rcuref_t *ref)
{
	int cnt = atomic_add_return_relaxed(1, &ref->refcnt);
	if (likely(cnt >= 0))
		return true;
	return rcuref_get_slowpath(ref);
}

// true: the caller dropped the last reference and must destroy the object.
inline bool __must_check rcuref_put(rcuref_t *ref)
{
	int cnt = atomic_sub_return_release(1, &ref->refcnt);
	if (likely(cnt >= 0))
		return false;
	return rcuref_put_slowpath(ref, (unsigned int)cnt);
}

KERNEL_END
