// NTP clock discipline: status and mode bits, clock states and the kernel
// side of the tick-length steering.
#pragma once
#include "morva/types.h"

// Sets the limits and status bits for steering the tick length and declares the state that
// steering shares. Scaled values are 64-bit fixed-point numbers with 32 fraction bits, as
// NTP_SCALE_SHIFT says. At 100 intervals a second, NTP_INTERVAL_LENGTH comes to 10000000 ns.
#define NTP_SCALE_SHIFT 32
#define NTP_INTERVAL_FREQ 100
#define NTP_INTERVAL_LENGTH (1000000000L / NTP_INTERVAL_FREQ)
#define NTP_PHASE_LIMIT 16000000L
#define MAXPHASE 500000000L
#define MAXFREQ 500000L
#define MAXFREQ_SCALED ((s64)MAXFREQ << NTP_SCALE_SHIFT)
#define MAXTC 10
#define MAXSEC 2048
#define MINSEC 256
#define SHIFT_PLL 2
#define SHIFT_FLL 2
#define MAX_TICKADJ 500L
// 500 * 1000 / 100 gives 5000 per interval, which is then shifted up by 32 bits. The cast must
// come before the shift: long is 32 bits here, and shifting it by 32 would be undefined.
#define MAX_TICKADJ_SCALED ((s64)(MAX_TICKADJ * 1000 / NTP_INTERVAL_FREQ) << NTP_SCALE_SHIFT)
#define SECS_PER_DAY 86400

#define STA_PLL 0x0001
#define STA_PPSFREQ 0x0002
#define STA_PPSTIME 0x0004
#define STA_FLL 0x0008
#define STA_INS 0x0010
#define STA_DEL 0x0020
#define STA_UNSYNC 0x0040
#define STA_FREQHOLD 0x0080
#define STA_PPSSIGNAL 0x0100
#define STA_PPSJITTER 0x0200
#define STA_PPSWANDER 0x0400
#define STA_PPSERROR 0x0800
#define STA_CLOCKERR 0x1000
#define STA_NANO 0x2000
#define STA_MODE 0x4000
#define STA_CLK 0x8000
#define STA_RONLY 0xff00
// Keeps the literal mask equal to the eight bits it stands for, so changing one without the other
// stops the build.
static_assert(STA_RONLY == (STA_PPSSIGNAL | STA_PPSJITTER | STA_PPSWANDER | STA_PPSERROR | STA_CLOCKERR |
			   STA_NANO | STA_MODE | STA_CLK));

#define TIME_OK 0
#define TIME_INS 1
#define TIME_DEL 2
#define TIME_OOP 3
#define TIME_WAIT 4
#define TIME_ERROR 5

KERNEL_BEGIN

extern int time_state;
extern int time_status;
extern s64 time_offset;
extern long time_constant;
extern long time_maxerror;
extern long time_esterror;
extern s64 time_freq;
extern long time_adjust;
extern s64 ntp_tick_adj;
extern time64_t ntp_next_leap_sec;
extern unsigned long tick_usec;
extern unsigned long tick_nsec;

void ntp_init(void);
void ntp_clear(void);
void ntp_update_frequency(void);
u64 ntp_tick_length(void);
ktime_t ntp_get_next_leap(void);
int second_overflow(time64_t secs);

KERNEL_END
