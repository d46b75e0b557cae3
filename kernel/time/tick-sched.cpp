// Tickless idle: the per-CPU tick timer that emulates the periodic tick in
// one-shot mode (a real hrtimer in high-resolution mode, the device's own
// handler in low-resolution tickless mode), stopping it while the CPU idles
// with nothing due soon, restarting it on the way out, the jiffies catch-up
// after a tickless stretch, the idle and I/O-wait time accounting, and the
// check-clocks marks that lead to the one-shot switch.
#include "tick-sched.h"
#include "tick-internal.h"
#include "morva/bitops.h"
#include "morva/bug.h"
#include "morva/cmdline.h"
#include "morva/container_of.h"
#include "morva/cpumask.h"
#include "morva/guard.h"
#include "morva/init.h"
#include "morva/interrupt.h"
#include "morva/irq_context.h"
#include "morva/irq_work.h"
#include "morva/jiffies.h"
#include "morva/kstrtox.h"
#include "morva/percpu.h"
#include "morva/printk.h"
#include "morva/rcupdate.h"
#include "morva/sched.h"
#include "morva/smp.h"
#include "morva/timekeeping.h"
#include "morva/timer.h"
#include "asm/irqflags.h"
#include "asm/ptrace.h"
#include "time_services.h"
#include "timer_hooks.h"

KERNEL_BEGIN

DEFINE_PER_CPU(struct tick_sched, tick_cpu_sched);

bool tick_nohz_enabled = true;
unsigned long tick_nohz_active;
int sched_skew_tick;

namespace {

// Five own ticks that all saw jiffies unchanged: the duty holder is stuck.
constexpr unsigned int MAX_STALLED_JIFFIES = 5;

// Softirqs a CPU that is going down may leave pending when it stops its tick.
constexpr unsigned int SOFTIRQ_HOTPLUG_SAFE_MASK =
	(1u << TIMER_SOFTIRQ) | (1u << IRQ_POLL_SOFTIRQ) | (1u << HRTIMER_SOFTIRQ) | (1u << RCU_SOFTIRQ);
static_assert(SOFTIRQ_HOTPLUG_SAFE_MASK == 0x322);

// Larger jiffies differences are negative ones read as unsigned.
constexpr unsigned long LONG_MAX_TICKS = ~0ul >> 1;

// The softirq message is printed at most this many times per boot.
constexpr int SOFTIRQ_REPORT_LIMIT = 10;
int softirq_report_count;

struct tick_sched *this_ts() { return this_cpu_ptr(&tick_cpu_sched); }

bool ts_stopped(const struct tick_sched *ts) { return READ_ONCE(ts->flags) & TS_STOPPED; }

// Set and cleared only by the owning CPU; one store, so unlocked readers
// see either value.
void ts_set(struct tick_sched *ts, unsigned int f) { WRITE_ONCE(ts->flags, ts->flags | f); }
void ts_clear(struct tick_sched *ts, unsigned int f) { WRITE_ONCE(ts->flags, ts->flags & ~f); }

static bool cpu_is_online(int cpu) { return cpumask_test_cpu((unsigned int)cpu, cpu_online_mask); }
bool cpu_is_active(int cpu) { return cpumask_test_cpu((unsigned int)cpu, cpu_active_mask); }

void tick_sched_do_timer(struct tick_sched *ts, ktime_t now)
{
	int cpu = smp_processor_id();
	// The duty was given up by a CPU that stopped its tick: the first CPU
	// to tick takes it.
	if (unlikely(READ_ONCE(tick_do_timer_cpu) == DO_TIMER_NONE))
		WRITE_ONCE(tick_do_timer_cpu, cpu);
	if (READ_ONCE(tick_do_timer_cpu) == cpu)
		tick_do_update_jiffies64(now);

	// A holder that stopped ticking without giving up the duty must not
	// freeze jiffies for everybody.
	unsigned long j = jiffies;
	if (ts->last_tick_jiffies != j) {
		ts->stalled_jiffies = 0;
		ts->last_tick_jiffies = j;
	} else if (++ts->stalled_jiffies == MAX_STALLED_JIFFIES) {
		tick_do_update_jiffies64(now);
		ts->stalled_jiffies = 0;
		ts->last_tick_jiffies = jiffies;
	}
	if (ts->flags & TS_INIDLE)
		ts->got_idle_tick = 1;
}

void tick_sched_handle(struct tick_sched *ts, struct pt_regs *regs)
{
	// A tick that still arrives for the idle task while the tick is
	// stopped (the wake-up timer) counts as one the idle accounting saw.
	if (ts->flags & TS_STOPPED) {
		if (is_idle_task(get_current()))
			ts->idle_jiffies++;
		ts->next_tick = 0;
	}
	update_process_times(user_mode(regs));
	profile_tick_hook();
}

void tick_nohz_activate(struct tick_sched *ts)
{
	if (!tick_nohz_enabled)
		return;
	ts_set(ts, TS_NOHZ);
	if (!test_and_set_bit(0, &tick_nohz_active))
		timers_update_nohz();
}

void tick_nohz_switch_to_nohz()
{
	if (!tick_nohz_enabled)
		return;
	if (tick_switch_to_oneshot(tick_nohz_lowres_handler))
		return;
	tick_setup_sched_timer(false);
}

// Programs the tick timer's expiry: the hrtimer itself in high-resolution
// mode, the device in low-resolution mode.
void tick_sched_program(struct tick_sched *ts)
{
	if (ts->flags & TS_HIGHRES)
		hrtimer_start_expires(&ts->sched_timer, HRTIMER_MODE_ABS_PINNED_HARD);
	else
		tick_program_event(hrtimer_get_expires(&ts->sched_timer), 1);
}

void tick_nohz_restart(struct tick_sched *ts, ktime_t now)
{
	hrtimer_cancel(&ts->sched_timer);
	hrtimer_set_expires(&ts->sched_timer, ts->last_tick);
	hrtimer_forward(&ts->sched_timer, now, TICK_PERIOD_NS);
	tick_sched_program(ts);
	// Nothing programmed by a stop any more.
	ts->next_tick = 0;
}

bool report_idle_softirq()
{
	unsigned int pending = local_softirq_pending();
	if (likely(!pending))
		return false;
	// A CPU on its way down may leave these for the hot-plug code.
	if (!cpu_is_active(smp_processor_id())) {
		pending &= ~SOFTIRQ_HOTPLUG_SAFE_MASK;
		if (!pending)
			return false;
	}
	if (softirq_report_count >= SOFTIRQ_REPORT_LIMIT)
		return false;
	pr_warn("NOHZ tick-stop error: local softirq work is pending, handler #%02x!!!\n", pending);
	softirq_report_count++;
	return true;
}

bool can_stop_idle_tick(int cpu, struct tick_sched *ts)
{
	WARN_ON_ONCE(!cpu_is_online(cpu));
	if (unlikely(!(ts->flags & TS_NOHZ)))
		return false;
	if (need_resched())
		return false;
	if (unlikely(report_idle_softirq()))
		return false;
	return true;
}

bool local_timer_softirq_pending() { return local_softirq_pending() & (1u << TIMER_SOFTIRQ); }

// When this CPU must be woken next; 0 = keep ticking. Leaves the result
// cached in timer_expires_base/timer_expires for the stop that follows.
ktime_t tick_nohz_next_event(struct tick_sched *ts, int cpu)
{
	unsigned long basejiff;
	u64 basemono = (u64)get_jiffies_update(&basejiff);
	u64 next_tick;
	ts->last_jiffies = basejiff;
	ts->timer_expires_base = basemono;

	// RCU, interrupt work or a pending timer softirq want the next tick.
	if (rcu_needs_cpu() || irq_work_needs_cpu() || local_timer_softirq_pending()) {
		next_tick = basemono + TICK_NSEC;
	} else {
		next_tick = get_next_timer_interrupt(basejiff, basemono);
		ts->next_timer = next_tick;
	}
	if (WARN_ON_ONCE(basemono > next_tick))
		next_tick = basemono;

	// Due within a tick: stopping would gain nothing, unless the tick is
	// stopped already and only needs re-programming.
	u64 delta = next_tick - basemono;
	if (delta <= (u64)TICK_NSEC && !ts_stopped(ts)) {
		ts->timer_expires = 0;
		return 0;
	}

	// The duty holder (or the last one while nobody holds it) may sleep only
	// as long as the clock source can go unread; the others without limit.
	delta = timekeeping_max_deferment();
	int holder = READ_ONCE(tick_do_timer_cpu);
	if (cpu != holder && (holder != DO_TIMER_NONE || !(ts->flags & TS_DO_TIMER_LAST)))
		delta = (u64)KTIME_MAX;

	u64 expires = delta < (u64)KTIME_MAX - basemono ? basemono + delta : (u64)KTIME_MAX;
	ts->timer_expires = expires < next_tick ? expires : next_tick;
	return (ktime_t)ts->timer_expires;
}

void tick_nohz_stop_tick(struct tick_sched *ts, int cpu)
{
	struct clock_event_device *dev = this_cpu_ptr(&tick_cpu_device)->evtdev;
	unsigned long basejiff = ts->last_jiffies;
	u64 basemono = ts->timer_expires_base;
	bool timer_idle = ts->flags & TS_STOPPED;

	// The cached computation is consumed here.
	ts->timer_expires_base = 0;
	u64 expires = timer_base_try_to_set_idle(basejiff, basemono, &timer_idle);
	if (expires > ts->timer_expires)
		expires = ts->timer_expires;
	if (!timer_idle)
		return;

	int holder = READ_ONCE(tick_do_timer_cpu);
	if (holder == cpu) {
		WRITE_ONCE(tick_do_timer_cpu, DO_TIMER_NONE);
		ts_set(ts, TS_DO_TIMER_LAST);
	} else if (holder != DO_TIMER_NONE) {
		ts_clear(ts, TS_DO_TIMER_LAST);
	}

	// Stopped already with the same expiry: leave the hardware alone.
	if ((ts->flags & TS_STOPPED) && (ktime_t)expires == ts->next_tick) {
		if ((ktime_t)expires == KTIME_MAX || ts->next_tick == hrtimer_get_expires(&ts->sched_timer))
			return;
		WARN_ONCE(1,
			  "basemono: %llu ts->next_tick: %llu dev->next_event: %llu timer->active: %d timer->expires: %llu\n",
			  (unsigned long long)basemono, (unsigned long long)ts->next_tick,
			  (unsigned long long)(dev ? dev->next_event : 0), hrtimer_active(&ts->sched_timer),
			  (unsigned long long)hrtimer_get_expires(&ts->sched_timer));
	}

	if (!(ts->flags & TS_STOPPED)) {
		calc_load_nohz_start_hook();
		quiet_vmstat_hook();
		ts->last_tick = hrtimer_get_expires(&ts->sched_timer);
		ts_set(ts, TS_STOPPED);
	}

	ts->next_tick = (ktime_t)expires;
	if ((ktime_t)expires == KTIME_MAX) {
		if (ts->flags & TS_HIGHRES)
			hrtimer_cancel(&ts->sched_timer);
		else
			tick_program_event(KTIME_MAX, 1);
		return;
	}
	if (ts->flags & TS_HIGHRES) {
		hrtimer_start(&ts->sched_timer, (ktime_t)expires, HRTIMER_MODE_ABS_PINNED_HARD);
	} else {
		hrtimer_set_expires(&ts->sched_timer, (ktime_t)expires);
		tick_program_event((ktime_t)expires, 1);
	}
}

void tick_nohz_restart_sched_tick(struct tick_sched *ts, ktime_t now)
{
	tick_do_update_jiffies64(now);
	timer_clear_idle();
	calc_load_nohz_stop_hook();
	ts_clear(ts, TS_STOPPED);
	tick_nohz_restart(ts, now);
}

void tick_nohz_account_idle_time(struct tick_sched *ts, ktime_t now)
{
	ts->idle_exittime = now;
	unsigned long ticks = jiffies - ts->idle_jiffies;
	// A negative difference (read as huge) is never charged.
	if (ticks && ticks < LONG_MAX_TICKS)
		account_idle_ticks(ticks);
}

void tick_nohz_idle_update_tick(struct tick_sched *ts, ktime_t now)
{
	tick_nohz_restart_sched_tick(ts, now);
	tick_nohz_account_idle_time(ts, now);
}

void tick_nohz_start_idle(struct tick_sched *ts)
{
	write_seqcount_begin(&ts->idle_sleeptime_seq);
	ts->idle_entrytime = ktime_get();
	ts_set(ts, TS_IDLE_ACTIVE);
	write_seqcount_end(&ts->idle_sleeptime_seq);
}

void tick_nohz_stop_idle(struct tick_sched *ts, ktime_t now)
{
	if (WARN_ON_ONCE(!(ts->flags & TS_IDLE_ACTIVE)))
		return;
	ktime_t delta = ktime_sub(now, ts->idle_entrytime);
	write_seqcount_begin(&ts->idle_sleeptime_seq);
	if (nr_iowait_cpu(smp_processor_id()) > 0)
		ts->iowait_sleeptime = ktime_add(ts->iowait_sleeptime, delta);
	else
		ts->idle_sleeptime = ktime_add(ts->idle_sleeptime, delta);
	ts->idle_entrytime = now;
	ts_clear(ts, TS_IDLE_ACTIVE);
	write_seqcount_end(&ts->idle_sleeptime_seq);
}

// One of the accumulated sleep times of cpu in microseconds; the open
// interval counts when the CPU is in the matching condition now.
u64 get_cpu_sleep_time_us(struct tick_sched *ts, const ktime_t *sleeptime, bool compute_delta,
			  u64 *last_update_time)
{
	if (!READ_ONCE(tick_nohz_active))
		return ~0ull;
	ktime_t now = ktime_get();
	if (last_update_time)
		*last_update_time = (u64)ktime_to_us(now);
	ktime_t idle;
	unsigned int seq;
	do {
		seq = read_seqcount_begin(&ts->idle_sleeptime_seq);
		idle = *sleeptime;
		if ((READ_ONCE(ts->flags) & TS_IDLE_ACTIVE) && compute_delta) {
			ktime_t delta = ktime_sub(now, ts->idle_entrytime);
			if (delta > 0)
				idle = ktime_add(idle, delta);
		}
	} while (read_seqcount_retry(&ts->idle_sleeptime_seq, seq));
	return (u64)ktime_to_us(idle);
}

} // namespace

struct tick_sched *tick_get_tick_sched(int cpu) { return per_cpu_ptr(&tick_cpu_sched, cpu); }

// ---------------------------------------------------------------------------
// The tick timer.

enum hrtimer_restart tick_nohz_handler(struct hrtimer *timer)
{
	struct tick_sched *ts = container_of(timer, struct tick_sched, sched_timer);
	struct pt_regs *regs = get_irq_regs();
	ktime_t now = ktime_get();

	tick_sched_do_timer(ts, now);
	// Not from an interrupt (a call on the way out of idle): no process
	// times, and the stop code re-programs.
	if (regs)
		tick_sched_handle(ts, regs);
	else
		ts->next_tick = 0;
	if (unlikely(ts->flags & TS_STOPPED))
		return HRTIMER_NORESTART;
	hrtimer_forward(timer, now, TICK_PERIOD_NS);
	return HRTIMER_RESTART;
}

void tick_nohz_lowres_handler(struct clock_event_device *dev)
{
	struct tick_sched *ts = this_ts();
	dev->next_event = KTIME_MAX;
	if (likely(tick_nohz_handler(&ts->sched_timer) == HRTIMER_RESTART))
		tick_program_event(hrtimer_get_expires(&ts->sched_timer), 1);
}

void tick_setup_sched_timer(bool hrtimer)
{
	struct tick_sched *ts = this_ts();
	hrtimer_init(&ts->sched_timer, CLOCK_MONOTONIC, HRTIMER_MODE_ABS_HARD);
	if (hrtimer) {
		ts_set(ts, TS_HIGHRES);
		ts->sched_timer.function = tick_nohz_handler;
	}
	hrtimer_set_expires(&ts->sched_timer, tick_init_jiffy_update());
	// Spread the CPUs' ticks over half a period.
	if (sched_skew_tick) {
		u64 offset = (u64)(TICK_NSEC / 2) / cpumask_weight(cpu_possible_mask);
		offset *= (u64)smp_processor_id();
		hrtimer_set_expires(&ts->sched_timer, ktime_add_ns(hrtimer_get_expires(&ts->sched_timer), offset));
	}
	hrtimer_forward_now(&ts->sched_timer, TICK_PERIOD_NS);
	if (hrtimer)
		hrtimer_start_expires(&ts->sched_timer, HRTIMER_MODE_ABS_PINNED_HARD);
	else
		tick_program_event(hrtimer_get_expires(&ts->sched_timer), 1);
	tick_nohz_activate(ts);
}

void tick_sched_timer_dying(int cpu)
{
	struct tick_sched *ts = tick_get_tick_sched(cpu);
	struct clock_event_device *dev = tick_get_device(cpu)->evtdev;

	if (ts->flags & TS_HIGHRES) {
		hrtimer_cancel(&ts->sched_timer);
	} else if ((ts->flags & TS_NOHZ) && dev) {
		clockevents_switch_state(dev, CE_ONESHOT_STOPPED);
		dev->next_event = KTIME_MAX;
	}
	if ((ts->flags & TS_NOHZ) && dev)
		dev->event_handler = clockevents_handle_noop;

	ktime_t idle_sleeptime = ts->idle_sleeptime, iowait_sleeptime = ts->iowait_sleeptime;
	unsigned long idle_calls = ts->idle_calls, idle_sleeps = ts->idle_sleeps;
	*ts = {};
	ts->idle_sleeptime = idle_sleeptime;
	ts->iowait_sleeptime = iowait_sleeptime;
	ts->idle_calls = idle_calls;
	ts->idle_sleeps = idle_sleeps;
}

// ---------------------------------------------------------------------------
// The check-clocks marks and the switch to one-shot mode.

void tick_clock_notify(void)
{
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		set_bit(0, &tick_get_tick_sched((int)cpu)->check_clocks);
}

void tick_oneshot_notify(void) { set_bit(0, &this_ts()->check_clocks); }

int tick_check_oneshot_change(int allow_nohz)
{
	struct tick_sched *ts = this_ts();
	if (!test_and_clear_bit(0, &ts->check_clocks))
		return 0;
	if (ts->flags & TS_NOHZ)
		return 0;
	if (!timekeeping_valid_for_hres() || !tick_is_oneshot_available())
		return 0;
	if (!allow_nohz)
		return 1;
	tick_nohz_switch_to_nohz();
	return 0;
}

// ---------------------------------------------------------------------------
// The idle loop's calls.

void tick_nohz_idle_enter(void)
{
	irq_guard g;
	struct tick_sched *ts = this_ts();
	WARN_ON_ONCE(ts->timer_expires_base);
	ts_set(ts, TS_INIDLE);
	tick_nohz_start_idle(ts);
}

void tick_nohz_idle_stop_tick(void)
{
	struct tick_sched *ts = this_ts();
	int cpu = smp_processor_id();
	ktime_t expires;

	// A sleep-length query just computed the next event: use it.
	if (ts->timer_expires_base)
		expires = (ktime_t)ts->timer_expires;
	else if (can_stop_idle_tick(cpu, ts))
		expires = tick_nohz_next_event(ts, cpu);
	else
		return;

	ts->idle_calls++;
	if (expires <= 0) {
		tick_nohz_idle_retain_tick();
		return;
	}
	bool was_stopped = ts->flags & TS_STOPPED;
	tick_nohz_stop_tick(ts, cpu);
	ts->idle_sleeps++;
	ts->idle_expires = expires;
	if (!was_stopped && (ts->flags & TS_STOPPED)) {
		ts->idle_jiffies = ts->last_jiffies;
		nohz_balance_enter_idle_hook(cpu);
	}
}

void tick_nohz_idle_retain_tick(void) { this_ts()->timer_expires_base = 0; }

void tick_nohz_idle_restart_tick(void)
{
	struct tick_sched *ts = this_ts();
	if (ts->flags & TS_STOPPED)
		tick_nohz_idle_update_tick(ts, ktime_get());
}

bool tick_nohz_idle_got_tick(void)
{
	struct tick_sched *ts = this_ts();
	if (ts->got_idle_tick) {
		ts->got_idle_tick = 0;
		return true;
	}
	return false;
}

void tick_nohz_idle_exit(void)
{
	irq_guard g;
	struct tick_sched *ts = this_ts();
	WARN_ON_ONCE(!(ts->flags & TS_INIDLE));
	WARN_ON_ONCE(ts->timer_expires_base);
	ts_clear(ts, TS_INIDLE);

	bool idle_active = ts->flags & TS_IDLE_ACTIVE;
	bool tick_stopped = ts->flags & TS_STOPPED;
	ktime_t now = 0;
	if (idle_active || tick_stopped)
		now = ktime_get();
	if (idle_active)
		tick_nohz_stop_idle(ts, now);
	if (tick_stopped)
		tick_nohz_idle_update_tick(ts, now);
}

// ---------------------------------------------------------------------------
// Interrupts of an idle CPU.

void tick_irq_enter(void)
{
	tick_check_oneshot_broadcast_this_cpu();
	struct tick_sched *ts = this_ts();
	if (!(ts->flags & (TS_STOPPED | TS_IDLE_ACTIVE)))
		return;
	ktime_t now = ktime_get();
	if (ts->flags & TS_IDLE_ACTIVE)
		tick_nohz_stop_idle(ts, now);
	if (ts->flags & TS_STOPPED) {
		ts->idle_waketime = now;
		irq_guard g;
		tick_do_update_jiffies64(now);
	}
}

void tick_nohz_irq_exit(void)
{
	struct tick_sched *ts = this_ts();
	if (ts->flags & TS_INIDLE)
		tick_nohz_start_idle(ts);
}

// ---------------------------------------------------------------------------
// Queries.

ktime_t tick_nohz_get_sleep_length(ktime_t *delta_next)
{
	struct clock_event_device *dev = this_cpu_ptr(&tick_cpu_device)->evtdev;
	struct tick_sched *ts = this_ts();
	int cpu = smp_processor_id();
	ktime_t now = ts->idle_entrytime;

	WARN_ON_ONCE(!(ts->flags & TS_INIDLE));
	*delta_next = ktime_sub(dev->next_event, now);
	if (!can_stop_idle_tick(cpu, ts))
		return *delta_next;
	ktime_t next_event = tick_nohz_next_event(ts, cpu);
	if (!next_event)
		return *delta_next;
	// The tick timer itself is what may be stopped: look past it.
	u64 hr = hrtimer_next_event_without(&ts->sched_timer);
	if (hr < (u64)next_event)
		next_event = (ktime_t)hr;
	return ktime_sub(next_event, now);
}

ktime_t tick_nohz_get_next_hrtimer(void) { return this_cpu_ptr(&tick_cpu_device)->evtdev->next_event; }

bool tick_nohz_tick_stopped(void) { return ts_stopped(this_ts()); }

bool tick_nohz_tick_stopped_cpu(int cpu) { return ts_stopped(tick_get_tick_sched(cpu)); }

unsigned long tick_nohz_get_idle_calls_cpu(int cpu) { return READ_ONCE(tick_get_tick_sched(cpu)->idle_calls); }

u64 get_cpu_idle_time_us(int cpu, u64 *last_update_time)
{
	struct tick_sched *ts = tick_get_tick_sched(cpu);
	return get_cpu_sleep_time_us(ts, &ts->idle_sleeptime, !nr_iowait_cpu(cpu), last_update_time);
}

u64 get_cpu_iowait_time_us(int cpu, u64 *last_update_time)
{
	struct tick_sched *ts = tick_get_tick_sched(cpu);
	return get_cpu_sleep_time_us(ts, &ts->iowait_sleeptime, nr_iowait_cpu(cpu), last_update_time);
}

// ---------------------------------------------------------------------------
// Boot options.

namespace {

__init int setup_tick_nohz(char *str) { return kstrtobool(str, &tick_nohz_enabled) == 0; }

__init int skew_tick(char *str)
{
	get_option(&str, &sched_skew_tick);
	return 0;
}

} // namespace

__setup("nohz=", setup_tick_nohz);
early_param("skew_tick", skew_tick);

KERNEL_END
