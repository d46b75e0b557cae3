// Virtual time, the architected counter and the per-CPU generic timers.
#include "board/board.h"
#include "board/internal.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace board {

namespace {

// Derives a counter and two timers per CPU from one nanosecond clock, which either stands still
// until advance_ns moves it or follows the host's steady clock. Register writes change timer state
// under timer_lock; update_outputs then recomputes the output levels and hands the changes to the
// sink with that lock released. advance_ns hops from one timer event to the next, so that
// interrupts are taken at each event's own time.
constexpr u64 ns_per_s = 1000000000ull;

constexpr u32 ctl_enable = 1, ctl_imask = 2, ctl_istatus = 4;

struct gtimer {
	u32 ctl = 0;
	// Compared with the physical count, or for the virtual timer with that count minus cntvoff.
	u64 cval = 0;
	// Output as last computed; the sink hears only of differences from it.
	bool level = false;
};

struct cpu_timers {
	gtimer phys, virt;
	u64 cntvoff = 0;
	u32 cntkctl = 0;
	u32 cntfrq = 0;
};

std::mutex timer_lock;
cpu_timers timers[max_cpus];
timer_sink sink;

std::atomic<u64> now{0};
std::atomic<bool> free_running{false};
u64 free_base_ns;
std::chrono::steady_clock::time_point free_base_host;
u64 hz = 54000000;

// Whole seconds are converted apart from the rest so that ns * hz does not overflow on long runs.
// At 54 MHz, 1.5 s gives 54000000 + 27000000 = 81000000.
u64 ns_to_count(u64 ns) { return ns / ns_per_s * hz + ns % ns_per_s * hz / ns_per_s; }

u64 count_at(u64 ns) { return ns_to_count(ns); }

u64 now_ns()
{
	if (free_running.load()) {
		auto d = std::chrono::steady_clock::now() - free_base_host;
		return free_base_ns + u64(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
	}
	return now.load();
}

bool output(const gtimer &t, u64 count)
{
	return (t.ctl & ctl_enable) && !(t.ctl & ctl_imask) && count >= t.cval;
}

struct change {
	int cpu;
	arch_timer which;
	bool level;
};

// Recomputes every timer output; reports the changes to the sink outside
// the lock (the sink takes the controller's lock, then the CPUs').
void update_outputs()
{
	change ch[2 * max_cpus];
	int n = 0;
	timer_sink s;
	{
		std::lock_guard<std::mutex> g(timer_lock);
		u64 pc = count_at(now_ns());
		for (int cpu = 0; cpu < max_cpus; cpu++) {
			cpu_timers &t = timers[cpu];
			bool p = output(t.phys, pc), v = output(t.virt, pc - t.cntvoff);
			if (p != t.phys.level) {
				t.phys.level = p;
				ch[n++] = {cpu, arch_timer::phys, p};
			}
			if (v != t.virt.level) {
				t.virt.level = v;
				ch[n++] = {cpu, arch_timer::virt, v};
			}
		}
		s = sink;
	}
	if (s)
		for (int i = 0; i < n; i++)
			s(ch[i].cpu, ch[i].which, ch[i].level);
}

// Earliest time after now at which an output rises, or ~0.
u64 next_event()
{
	std::lock_guard<std::mutex> g(timer_lock);
	u64 best = ~0ull;
	u64 pc = count_at(now.load());
	for (int cpu = 0; cpu < max_cpus; cpu++) {
		const cpu_timers &t = timers[cpu];
		const gtimer *g2[2] = {&t.phys, &t.virt};
		for (int k = 0; k < 2; k++) {
			const gtimer &x = *g2[k];
			// An output already high has had its event; counting it again would keep advance_ns
			// from moving on.
			if (x.level || !(x.ctl & ctl_enable) || (x.ctl & ctl_imask))
				continue;
			u64 target = k == 0 ? x.cval : x.cval + t.cntvoff;
			// Already due but not yet raised, for instance after a handler re-armed it: the event
			// is now, not in the past.
			if (target <= pc) {
				best = now.load();
				continue;
			}
			u64 at = counter_to_ns(target);
			if (at < best)
				best = at;
		}
	}
	return best;
}

gtimer &pick(int cpu, unsigned reg)
{
	switch (reg) {
	case CNTP_CTL:
	case CNTP_TVAL:
	case CNTP_CVAL:
		return timers[cpu].phys;
	default:
		return timers[cpu].virt;
	}
}

[[noreturn]] void bad_reg(unsigned reg)
{
	std::fprintf(stderr, "board: unmodelled timer register 0x%x\n", reg);
	std::abort();
}

} // namespace

void clock_reset(u64 h)
{
	hz = h;
	free_running = false;
	now = 0;
}

void timers_reset()
{
	std::lock_guard<std::mutex> g(timer_lock);
	for (auto &t : timers)
		t = cpu_timers();
}

u64 clock_ns() { return now_ns(); }
u64 counter_hz() { return hz; }
u64 counter_read() { return count_at(now_ns()); }

u64 counter_to_ns(u64 c)
{
	u64 whole = c / hz, rest = c % hz;
	return whole * ns_per_s + (rest * ns_per_s + hz - 1) / hz;
}

void set_free_running(bool on)
{
	if (on == free_running.load())
		return;
	if (on) {
		free_base_ns = now.load();
		free_base_host = std::chrono::steady_clock::now();
		free_running = true;
	} else {
		// Must come before the flag is cleared, as now_ns picks its source by that flag.
		now = now_ns();
		free_running = false;
	}
}

void advance_ns(u64 ns)
{
	if (free_running.load()) {
		std::fprintf(stderr, "board: advance_ns in free-running mode\n");
		std::abort();
	}
	u64 target = now.load() + ns;
	for (unsigned guard = 0;; guard++) {
		if (guard > 1000000) {
			std::fprintf(stderr, "board: timer keeps firing without time moving\n");
			std::abort();
		}
		u64 ev = next_event();
		// An event exactly at the target is still handled as an event, and a further pass ends the
		// loop.
		bool last = ev > target;
		now = last ? target : ev;
		update_outputs();
		settle();
		deliver_here();
		if (last)
			break;
	}
}

void timers_poll()
{
	// Stepped time needs no check here, since advance_ns updates the outputs itself.
	if (free_running.load())
		update_outputs();
}

void set_timer_sink(timer_sink s)
{
	{
		std::lock_guard<std::mutex> g(timer_lock);
		sink = s;
		// Forgetting the levels makes the update below report outputs that are already high to the
		// new sink.
		for (auto &t : timers)
			t.phys.level = t.virt.level = false;
	}
	if (s)
		update_outputs();
}

u32 timer_reg_read(int cpu, unsigned reg)
{
	u32 v;
	{
		std::lock_guard<std::mutex> g(timer_lock);
		u64 pc = count_at(now_ns());
		cpu_timers &t = timers[cpu];
		switch (reg) {
		case CNTFRQ:
			v = t.cntfrq ? t.cntfrq : u32(hz);
			break;
		case CNTKCTL:
			v = t.cntkctl;
			break;
		case CNTP_CTL:
		case CNTV_CTL: {
			gtimer &x = pick(cpu, reg);
			u64 c = reg == CNTP_CTL ? pc : pc - t.cntvoff;
			v = x.ctl;
			// The status bit is worked out at each read and ignores the mask bit, unlike the
			// output.
			if ((x.ctl & ctl_enable) && c >= x.cval)
				v |= ctl_istatus;
			break;
		}
		case CNTP_TVAL:
		case CNTV_TVAL: {
			gtimer &x = pick(cpu, reg);
			u64 c = reg == CNTP_TVAL ? pc : pc - t.cntvoff;
			// The low 32 bits of the distance left, negative once past: cval 1000 at count 1010
			// reads 0xfffffff6, or -10.
			v = u32(x.cval - c);
			break;
		}
		default:
			bad_reg(reg);
		}
	}
	return v;
}

void timer_reg_write(int cpu, unsigned reg, u32 val)
{
	{
		std::lock_guard<std::mutex> g(timer_lock);
		u64 pc = count_at(now_ns());
		cpu_timers &t = timers[cpu];
		switch (reg) {
		case CNTFRQ:
			t.cntfrq = val;
			break;
		case CNTKCTL:
			t.cntkctl = val;
			break;
		case CNTP_CTL:
		case CNTV_CTL:
			pick(cpu, reg).ctl = val & (ctl_enable | ctl_imask);
			break;
		case CNTP_TVAL:
		case CNTV_TVAL: {
			u64 c = reg == CNTP_TVAL ? pc : pc - t.cntvoff;
			// Sign-extended, so a negative value sets a deadline already past: 0xfffffff6 at count
			// 1000 gives cval 990.
			pick(cpu, reg).cval = c + u64(s64(s32(val)));
			break;
		}
		default:
			bad_reg(reg);
		}
	}
	// Runs after the block has released timer_lock, which update_outputs takes again and which is
	// not recursive.
	update_outputs();
}

u64 timer_reg_read64(int cpu, unsigned reg)
{
	std::lock_guard<std::mutex> g(timer_lock);
	u64 pc = count_at(now_ns());
	cpu_timers &t = timers[cpu];
	switch (reg) {
	case CNTPCT:
		return pc;
	case CNTVCT:
		return pc - t.cntvoff;
	case CNTP_CVAL:
	case CNTV_CVAL:
		return pick(cpu, reg).cval;
	case CNTVOFF:
		return t.cntvoff;
	default:
		bad_reg(reg);
	}
}

void timer_reg_write64(int cpu, unsigned reg, u64 val)
{
	{
		std::lock_guard<std::mutex> g(timer_lock);
		switch (reg) {
		case CNTP_CVAL:
		case CNTV_CVAL:
			pick(cpu, reg).cval = val;
			break;
		case CNTVOFF:
			timers[cpu].cntvoff = val;
			break;
		default:
			bad_reg(reg);
		}
	}
	update_outputs();
}

} // namespace board
