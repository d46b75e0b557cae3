// Clock sources: free-running counters that timekeeping reads. Drivers fill
// a clocksource and register it with its frequency; the conversion factors
// and limits are derived here and the best-rated one is selected.
#pragma once
#include "morva/types.h"
#include "morva/list.h"
#include "morva/compiler.h"

// Describes a counter by a read callback, a mask for its width and a mult and shift pair that
// turns cycles into nanoseconds. The inline register and update wrappers all end in the scale
// functions and differ only in the unit of the frequency they pass. The MMIO part supplies
// ready-made read callbacks for counters behind a plain register. Suspend timing comes as a start
// and a stop call, each given a cycle value read by the caller.
#define CLOCK_SOURCE_IS_CONTINUOUS 0x01u
#define CLOCK_SOURCE_VALID_FOR_HRES 0x20u
#define CLOCK_SOURCE_UNSTABLE 0x40u
#define CLOCK_SOURCE_SUSPEND_NONSTOP 0x80u

// The test on bits avoids a shift by 64, which is undefined for a 64-bit type. 16 gives 0xffff, 32
// gives 0xffffffff, and 64 or more gives all ones.
#define CLOCKSOURCE_MASK(bits) ((unsigned long long)((bits) < 64 ? (1ULL << (bits)) - 1 : ~0ULL))

KERNEL_BEGIN

struct module;

enum clocksource_ids : int {
	CSID_GENERIC = 0,
	CSID_ARM_ARCH_COUNTER,
	CSID_X86_TSC_EARLY,
	CSID_X86_TSC,
	CSID_X86_KVM_CLK,
	CSID_X86_ART,
	// Follows the last id, so it equals the number of ids (6) and is not an id itself.
	CSID_MAX,
};

enum vdso_clock_mode : int {
	VDSO_CLOCKMODE_NONE = 0,
	VDSO_CLOCKMODE_ARCHTIMER = 1,
	VDSO_CLOCKMODE_MAX,
};

// How a counter relates to another hardware clock (cross-timestamps).
struct clocksource_base {
	enum clocksource_ids id;
	u32 freq_khz;
	u64 offset;
	u32 numerator;
	u32 denominator;
};

struct clocksource {
	u64 (*read)(struct clocksource *cs);
	// Masking a difference of two readings makes it survive a wrap: for a 16-bit counter going
	// from 0xfff0 to 0x0010, (0x0010 - 0xfff0) & 0xffff is 0x20 cycles.
	u64 mask;
	// mult and shift only make sense as a pair. For a 1 MHz counter with shift 10, mult is
	// 1024000, and clocksource_cyc2ns turns 5 cycles into (5 * 1024000) >> 10 = 5000 ns. The
	// product is 64 bits wide and is not checked for overflow, so the cycle count must stay small
	// enough for the chosen mult.
	u32 mult;
	u32 shift;
	u64 max_idle_ns;
	u32 maxadj;
	u32 uncertainty_margin;
	u64 max_cycles;
	u64 max_raw_delta;
	const char *name;
	struct list_head list;
	u32 freq_khz;
	int rating;
	enum clocksource_ids id;
	enum vdso_clock_mode vdso_clock_mode;
	unsigned long flags;
	struct clocksource_base *base;
	int (*enable)(struct clocksource *cs);
	void (*disable)(struct clocksource *cs);
	void (*suspend)(struct clocksource *cs);
	void (*resume)(struct clocksource *cs);
	void (*mark_unstable)(struct clocksource *cs);
	void (*tick_stable)(struct clocksource *cs);
	struct module *owner;
};

// Nanoseconds of a cycle count: (cycles * mult) >> shift.
inline s64 clocksource_cyc2ns(u64 cycles, u32 mult, u32 shift) { return (s64)((cycles * mult) >> shift); }

// The real frequency is scale * freq in Hz.
int __clocksource_register_scale(struct clocksource *cs, u32 scale, u32 freq);
void __clocksource_update_freq_scale(struct clocksource *cs, u32 scale, u32 freq);
void clocksource_change_rating(struct clocksource *cs, int rating);
int clocksource_unregister(struct clocksource *cs);
void clocks_calc_mult_shift(u32 *mult, u32 *shift, u32 from, u32 to, u32 maxsec);
u64 clocks_calc_max_nsecs(u32 mult, u32 shift, u32 maxadj, u64 mask, u64 *max_cyc);
void clocksource_suspend(void);
void clocksource_resume(void);
void clocksource_start_suspend_timing(struct clocksource *cs, u64 start_cycles);
u64 clocksource_stop_suspend_timing(struct clocksource *cs, u64 cycle_now);
struct clocksource *clocksource_default_clock(void);
int register_refined_jiffies(long cycles_per_second);
ssize_t sysfs_get_uname(const char *buf, char *dst, size_t cnt);
void clocksource_mark_unstable(struct clocksource *cs);
void clocksource_touch_watchdog(void);
int clocksource_done_booting(void);

// The control files of clocksource0, as text in and out of a page.
ssize_t current_clocksource_show(char *buf);
ssize_t current_clocksource_store(const char *buf, size_t count);
ssize_t available_clocksource_show(char *buf);
ssize_t unbind_clocksource_store(const char *buf, size_t count);

// MMIO counters (drivers/clocksource/mmio.cpp).
int clocksource_mmio_init(void __iomem *base, const char *name, unsigned long hz, int rating, unsigned bits,
			  u64 (*read)(struct clocksource *cs));
// These four have the type of the read callback and can be passed to clocksource_mmio_init. Choose
// by register width and counting direction, and keep bits within that width: a mask wider than the
// value read would spoil differences across a wrap.
u64 clocksource_mmio_readl_up(struct clocksource *cs);
u64 clocksource_mmio_readl_down(struct clocksource *cs);
u64 clocksource_mmio_readw_up(struct clocksource *cs);
u64 clocksource_mmio_readw_down(struct clocksource *cs);

CXX_BEGIN
inline int clocksource_register_hz(struct clocksource *cs, u32 hz) { return __clocksource_register_scale(cs, 1, hz); }
// With scale 1000, 24000 kHz stands for 24 MHz. The kHz form also covers counters above 4294967295
// Hz, which a u32 in Hz cannot hold.
inline int clocksource_register_khz(struct clocksource *cs, u32 khz) { return __clocksource_register_scale(cs, 1000, khz); }
inline void __clocksource_update_freq_hz(struct clocksource *cs, u32 hz) { __clocksource_update_freq_scale(cs, 1, hz); }
CXX_END

KERNEL_END
