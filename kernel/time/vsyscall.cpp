// The vDSO data page: the timekeeper's state in the layout the user-mapped
// time functions read, under the page's own sequence counts.
#include "morva/vdso/datapage.h"
#include "morva/clocksource.h"
#include "morva/hrtimer.h"
#include "morva/mm.h"
#include "morva/spinlock.h"
#include "morva/timekeeping.h"
#include "asm/barrier.h"
#include "timekeeping_internal.h"
#include "time_services.h"

// Copies clock state from the timekeeper into the shared vDSO page so that user code can work out
// the time without entering the kernel. update_vsyscall opens both sequence counts, writes the
// coarse clocks, lets update_vdso_data fill the high-resolution ones when the counter is
// user-readable, then closes the counts and flushes the page. vdso_update_begin and
// vdso_update_end bracket other changes to the page with the same counts, under timekeeper_lock.
KERNEL_BEGIN

CXX_BEGIN
namespace {

inline void vdso_write_begin(struct vdso_data *vd)
{
	// An odd count tells readers that an update is running, so they retry: 6 becomes 7 here and 8
	// in vdso_write_end. The barrier keeps the data writes from becoming visible before the odd
	// counts.
	WRITE_ONCE(vd[CS_HRES_COARSE].seq, vd[CS_HRES_COARSE].seq + 1);
	WRITE_ONCE(vd[CS_RAW].seq, vd[CS_RAW].seq + 1);
	smp_wmb();
}

inline void vdso_write_end(struct vdso_data *vd)
{
	smp_wmb();
	WRITE_ONCE(vd[CS_HRES_COARSE].seq, vd[CS_HRES_COARSE].seq + 1);
	WRITE_ONCE(vd[CS_RAW].seq, vd[CS_RAW].seq + 1);
}

inline void vdso_flush(struct vdso_data *vd) { flush_dcache_page(virt_to_page(vd)); }

void update_vdso_data(struct vdso_data *vdata, const struct timekeeper *tk)
{
	vdata[CS_HRES_COARSE].cycle_last = tk->tkr_mono.cycle_last;
	vdata[CS_HRES_COARSE].mask = tk->tkr_mono.mask;
	vdata[CS_HRES_COARSE].mult = tk->tkr_mono.mult;
	vdata[CS_HRES_COARSE].shift = tk->tkr_mono.shift;
	vdata[CS_RAW].cycle_last = tk->tkr_raw.cycle_last;
	vdata[CS_RAW].mask = tk->tkr_raw.mask;
	vdata[CS_RAW].mult = tk->tkr_raw.mult;
	vdata[CS_RAW].shift = tk->tkr_raw.shift;

	u32 shift = tk->tkr_mono.shift;
	// Nanoseconds stay shifted left by the clock's shift to keep their fraction, so one second
	// must be shifted alike before the two can be compared.
	u64 nsec_per_sec = (u64)NSEC_PER_SEC << shift;

	// Monotonic: realtime plus wall_to_monotonic, in shifted nanoseconds.
	struct vdso_timestamp *vdso_ts = &vdata[CS_HRES_COARSE].basetime[CLOCK_MONOTONIC];
	// A negative wall_to_monotonic.tv_sec works because the unsigned sum wraps to the right
	// result: 1000 plus (u64)-900 gives 100.
	vdso_ts->sec = tk->xtime_sec + (u64)tk->wall_to_monotonic.tv_sec;
	u64 nsec = tk->tkr_mono.xtime_nsec + ((u64)tk->wall_to_monotonic.tv_nsec << shift);
	// Carries whole seconds: 0.7 s plus 0.6 s leaves 0.3 s here and adds one to sec.
	while (nsec >= nsec_per_sec) {
		nsec -= nsec_per_sec;
		vdso_ts->sec++;
	}
	vdso_ts->nsec = nsec;

	// Boot time continues from the monotonic value.
	u64 sec = vdso_ts->sec + (u64)tk->monotonic_to_boot.tv_sec;
	nsec += (u64)tk->monotonic_to_boot.tv_nsec << shift;
	while (nsec >= nsec_per_sec) {
		nsec -= nsec_per_sec;
		sec++;
	}
	vdso_ts = &vdata[CS_HRES_COARSE].basetime[CLOCK_BOOTTIME];
	vdso_ts->sec = sec;
	vdso_ts->nsec = nsec;

	vdso_ts = &vdata[CS_RAW].basetime[CLOCK_MONOTONIC_RAW];
	vdso_ts->sec = tk->raw_sec;
	vdso_ts->nsec = tk->tkr_raw.xtime_nsec;

	vdso_ts = &vdata[CS_HRES_COARSE].basetime[CLOCK_TAI];
	vdso_ts->sec = tk->xtime_sec + (u64)(s64)tk->tai_offset;
	vdso_ts->nsec = tk->tkr_mono.xtime_nsec;
}

} // namespace
CXX_END

void update_vsyscall(struct timekeeper *tk)
{
	// No vDSO linked yet: nobody reads a page.
	if (!time_service_linked(&vdso_data))
		return;
	struct vdso_data *vdata = vdso_data;

	vdso_write_begin(vdata);

	s32 clock_mode = tk->tkr_mono.clock->vdso_clock_mode;
	vdata[CS_HRES_COARSE].clock_mode = clock_mode;
	vdata[CS_RAW].clock_mode = clock_mode;

	struct vdso_timestamp *vdso_ts = &vdata[CS_HRES_COARSE].basetime[CLOCK_REALTIME];
	vdso_ts->sec = tk->xtime_sec;
	vdso_ts->nsec = tk->tkr_mono.xtime_nsec;

	vdso_ts = &vdata[CS_HRES_COARSE].basetime[CLOCK_REALTIME_COARSE];
	vdso_ts->sec = tk->xtime_sec;
	// Coarse clocks are read without the counter, so they hold plain nanoseconds with the fraction
	// shifted out.
	vdso_ts->nsec = tk->tkr_mono.xtime_nsec >> tk->tkr_mono.shift;

	vdso_ts = &vdata[CS_HRES_COARSE].basetime[CLOCK_MONOTONIC_COARSE];
	vdso_ts->sec = tk->xtime_sec + (u64)tk->wall_to_monotonic.tv_sec;
	u64 nsec = (tk->tkr_mono.xtime_nsec >> tk->tkr_mono.shift) + (u64)tk->wall_to_monotonic.tv_nsec;
	while (nsec >= (u64)NSEC_PER_SEC) {
		nsec -= NSEC_PER_SEC;
		vdso_ts->sec++;
	}
	vdso_ts->nsec = nsec;

	vdata[CS_HRES_COARSE].hrtimer_res = hrtimer_resolution;

	// Without a user-readable counter the high-resolution fields keep
	// their last values: the mode tells readers to enter the kernel.
	if (clock_mode != VDSO_CLOCKMODE_NONE)
		update_vdso_data(vdata, tk);

	vdso_write_end(vdata);
	vdso_flush(vdata);
}

void update_vsyscall_tz(void)
{
	if (!time_service_linked(&vdso_data))
		return;
	struct vdso_data *vdata = vdso_data;
	vdata[CS_HRES_COARSE].tz_minuteswest = sys_tz.tz_minuteswest;
	vdata[CS_HRES_COARSE].tz_dsttime = sys_tz.tz_dsttime;
	vdso_flush(vdata);
}

unsigned long vdso_update_begin(void)
{
	// Interrupts stay off and the lock stays held until vdso_update_end gets these flags back, so
	// the caller must not sleep in between.
	unsigned long flags = _raw_spin_lock_irqsave(&timekeeper_lock);
	vdso_write_begin(vdso_data);
	return flags;
}

void vdso_update_end(unsigned long flags)
{
	vdso_write_end(vdso_data);
	vdso_flush(vdso_data);
	_raw_spin_unlock_irqrestore(&timekeeper_lock, flags);
}

KERNEL_END
