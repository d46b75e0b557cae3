// The vDSO time data page: what the kernel publishes for the user-mapped
// time functions, and the read protocol both sides follow. The layout is a
// binary format between kernel and user code: every offset is pinned.
#pragma once
#include "morva/types.h"
#include "morva/time64.h"

#define VDSO_BASES 12

// Record 0 serves the high-resolution and coarse clocks, record 1 the raw one.
#define CS_HRES_COARSE 0
#define CS_RAW 1
#define CS_BASES 2

KERNEL_BEGIN

struct vdso_timestamp {
	u64 sec;
	u64 nsec; // shifted left by the record's shift for the high-resolution clocks
};

struct vdso_data {
	u32 seq;        // odd while the kernel updates
	s32 clock_mode; // 0: no user-readable counter, use the system call
	u64 cycle_last;
	u64 mask;
	u32 mult;
	u32 shift;
	struct vdso_timestamp basetime[VDSO_BASES];
	s32 tz_minuteswest; // record 0 only
	s32 tz_dsttime;
	u32 hrtimer_res;
	u32 __unused;
};

static_assert(__builtin_offsetof(struct vdso_data, seq) == 0);
static_assert(__builtin_offsetof(struct vdso_data, clock_mode) == 4);
static_assert(__builtin_offsetof(struct vdso_data, cycle_last) == 8);
static_assert(__builtin_offsetof(struct vdso_data, mask) == 16);
static_assert(__builtin_offsetof(struct vdso_data, mult) == 24);
static_assert(__builtin_offsetof(struct vdso_data, shift) == 28);
static_assert(__builtin_offsetof(struct vdso_data, basetime) == 32);
static_assert(sizeof(struct vdso_timestamp) == 16);
static_assert(__builtin_offsetof(struct vdso_data, tz_minuteswest) == 224);
static_assert(__builtin_offsetof(struct vdso_data, tz_dsttime) == 228);
static_assert(__builtin_offsetof(struct vdso_data, hrtimer_res) == 232);
static_assert(sizeof(struct vdso_data) == 240);

// The data page the architecture maps read-only into every process; the
// records sit at its start.
extern struct vdso_data *vdso_data;

CXX_BEGIN

// The reader side (user-mapped code and the kernel's own checks): counter
// is the raw counter value. False while the kernel updates the record or
// when it changed across the read: read again. False also when the record
// offers no counter (clock mode 0): the caller falls back to the system call.
inline bool vdso_read_hres(const struct vdso_data *vd, unsigned int clk, u64 counter, u64 *sec, u64 *nsec)
{
	u32 seq = __atomic_load_n(&vd->seq, __ATOMIC_ACQUIRE);
	if (seq & 1)
		return false;
	if (!__atomic_load_n(&vd->clock_mode, __ATOMIC_RELAXED))
		return false;
	u64 s = vd->basetime[clk].sec;
	u64 ns = ((((counter - vd->cycle_last) & vd->mask) * vd->mult) + vd->basetime[clk].nsec) >> vd->shift;
	__atomic_thread_fence(__ATOMIC_ACQUIRE);
	if (__atomic_load_n(&vd->seq, __ATOMIC_RELAXED) != seq)
		return false;
	while (ns >= 1000000000ull) {
		ns -= 1000000000ull;
		s++;
	}
	*sec = s;
	*nsec = ns;
	return true;
}

// Coarse clocks: plain nanoseconds, no counter.
inline bool vdso_read_coarse(const struct vdso_data *vd, unsigned int clk, u64 *sec, u64 *nsec)
{
	u32 seq = __atomic_load_n(&vd->seq, __ATOMIC_ACQUIRE);
	if (seq & 1)
		return false;
	u64 s = vd->basetime[clk].sec, ns = vd->basetime[clk].nsec;
	__atomic_thread_fence(__ATOMIC_ACQUIRE);
	if (__atomic_load_n(&vd->seq, __ATOMIC_RELAXED) != seq)
		return false;
	*sec = s;
	*nsec = ns;
	return true;
}

CXX_END

KERNEL_END
