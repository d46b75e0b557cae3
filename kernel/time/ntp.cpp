// NTP discipline, the part the tick needs: the tick length the timekeeper
// steers towards, its phase and slew corrections, and the leap-second state
// machine run at each second boundary. All of it under timekeeper_lock.
#include "morva/timex.h"
#include "morva/ktime.h"
#include "morva/printk.h"
#include "morva/math64.h"

KERNEL_BEGIN

int time_state = TIME_OK;
int time_status = STA_UNSYNC;
s64 time_offset;
long time_constant = 2;
long time_maxerror = NTP_PHASE_LIMIT;
long time_esterror = NTP_PHASE_LIMIT;
s64 time_freq;
long time_adjust;
s64 ntp_tick_adj;
time64_t ntp_next_leap_sec = KTIME_MAX;
unsigned long tick_usec = USEC_PER_SEC / NTP_INTERVAL_FREQ;
unsigned long tick_nsec;

CXX_BEGIN
namespace {
u64 tick_length;
u64 tick_length_base;

// x >> n with the sign kept: a negative offset shrinks towards zero too.
inline s64 ntp_offset_chunk(s64 offset, long shift)
{
	return offset < 0 ? -((-offset) >> shift) : offset >> shift;
}
} // namespace
CXX_END

void ntp_update_frequency(void)
{
	u64 second_length = (u64)(tick_usec * NSEC_PER_USEC * NTP_INTERVAL_FREQ) << NTP_SCALE_SHIFT;
	second_length += (u64)ntp_tick_adj;
	second_length += (u64)time_freq;

	tick_nsec = (unsigned long)(div_u64(second_length, NTP_INTERVAL_FREQ) >> NTP_SCALE_SHIFT);
	u64 new_base = div_u64(second_length, NTP_INTERVAL_FREQ);

	// Applied at once, not at the next second.
	tick_length += new_base - tick_length_base;
	tick_length_base = new_base;
}

void ntp_clear(void)
{
	time_adjust = 0;
	time_status |= STA_UNSYNC;
	time_maxerror = NTP_PHASE_LIMIT;
	time_esterror = NTP_PHASE_LIMIT;
	ntp_update_frequency();
	tick_length = tick_length_base;
	time_offset = 0;
	ntp_next_leap_sec = KTIME_MAX;
}

// The RTC synchronisation timer comes with the rest of the discipline.
void ntp_init(void) { ntp_clear(); }

u64 ntp_tick_length(void) { return tick_length; }

ktime_t ntp_get_next_leap(void)
{
	if (time_state == TIME_INS && (time_status & STA_INS))
		return ktime_set(ntp_next_leap_sec, 0);
	return KTIME_MAX;
}

int second_overflow(time64_t secs)
{
	int leap = 0;
	s32 rem;

	switch (time_state) {
	case TIME_OK:
		if (time_status & STA_INS) {
			time_state = TIME_INS;
			div_s64_rem(secs, SECS_PER_DAY, &rem);
			ntp_next_leap_sec = secs + SECS_PER_DAY - rem;
		} else if (time_status & STA_DEL) {
			time_state = TIME_DEL;
			div_s64_rem(secs + 1, SECS_PER_DAY, &rem);
			ntp_next_leap_sec = secs + SECS_PER_DAY - rem;
		}
		break;
	case TIME_INS:
		if (!(time_status & STA_INS)) {
			ntp_next_leap_sec = KTIME_MAX;
			time_state = TIME_OK;
		} else if (secs == ntp_next_leap_sec) {
			leap = -1;
			time_state = TIME_OOP;
			_printk(KERN_NOTICE "Clock: inserting leap second 23:59:60 UTC\n");
		}
		break;
	case TIME_DEL:
		if (!(time_status & STA_DEL)) {
			ntp_next_leap_sec = KTIME_MAX;
			time_state = TIME_OK;
		} else if (secs == ntp_next_leap_sec) {
			leap = 1;
			ntp_next_leap_sec = KTIME_MAX;
			time_state = TIME_WAIT;
			_printk(KERN_NOTICE "Clock: deleting leap second 23:59:59 UTC\n");
		}
		break;
	case TIME_OOP:
		ntp_next_leap_sec = KTIME_MAX;
		time_state = TIME_WAIT;
		break;
	case TIME_WAIT:
		if (!(time_status & (STA_INS | STA_DEL)))
			time_state = TIME_OK;
		break;
	}

	time_maxerror += MAXFREQ / NSEC_PER_USEC;
	if (time_maxerror > NTP_PHASE_LIMIT) {
		time_maxerror = NTP_PHASE_LIMIT;
		time_status |= STA_UNSYNC;
	}

	// Phase: each second takes a share of the remaining offset.
	s64 delta = ntp_offset_chunk(time_offset, SHIFT_PLL + time_constant);
	time_offset -= delta;
	tick_length = tick_length_base + (u64)delta;

	// Slew of the one-shot adjustment: at most 500 us per second.
	if (time_adjust > MAX_TICKADJ) {
		time_adjust -= MAX_TICKADJ;
		tick_length += (u64)MAX_TICKADJ_SCALED;
	} else if (time_adjust < -MAX_TICKADJ) {
		time_adjust += MAX_TICKADJ;
		tick_length -= (u64)MAX_TICKADJ_SCALED;
	} else if (time_adjust) {
		tick_length += (u64)(((s64)time_adjust * NSEC_PER_USEC / NTP_INTERVAL_FREQ) << NTP_SCALE_SHIFT);
		time_adjust = 0;
	}
	return leap;
}

KERNEL_END
