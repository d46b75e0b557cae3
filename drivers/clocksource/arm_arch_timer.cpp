// The ARM architected timer: the system counter as clock source, scheduler
// clock and delay timer, and each CPU's cp15 compare timer as its one-shot
// clock-event device, with the event stream for cores waiting in wfe.
#include "morva/arm_arch_timer.h"
#include "morva/of_irq.h"
#include "morva/timer_probe.h"
#include "morva/clockchips.h"
#include "morva/clocksource.h"
#include "timer_cpuhp.h"
#include "morva/errno.h"
#include "morva/init.h"
#include "morva/interrupt.h"
#include "morva/irqdesc.h"
#include "morva/kstrtox.h"
#include "morva/bug.h"
#include "morva/panic.h"
#include "morva/percpu.h"
#include "morva/printk.h"
#include "morva/sched_clock.h"
#include "morva/smp.h"
#include "asm/procinfo.h"
#include "asm/setup.h"
#include "arch_timer_regs.h"

// Sets up the architected timer from a device-tree node, then serves time reads and one-shot
// events from it. Probing fills a descriptor, picks the virtual or physical interrupt, registers
// the per-CPU event device with its hot-plug callbacks, and only then registers the counter as
// clock source and scheduler clock. The callbacks read variables written during probing, so these
// must be set before the registration that needs them. At run time, arming an event unmasks the
// timer and its interrupt handler masks it again. The event stream is a separate hot-plug state
// that depends on the rate found by the probe.
KERNEL_BEGIN

const char *const arch_timer_ppi_names[ARCH_TIMER_MAX_TIMER_PPI] = {"sec-phys", "phys", "virt", "hyp-phys", "hyp-virt"};

// Null until arch_counter_register() picks a reader; the clock source and cycle counter callbacks
// call it without a check.
u64 (*arch_timer_read_counter)(void);

CXX_BEGIN
namespace {

constexpr int ARCH_TIMER_CP15_STARTING_MIN_TICKS = 0xf;
constexpr u64 FORTY_YEARS_SECS = 1261440000ULL;
constexpr unsigned int EVTSTRM_MAX_TRIGGER = 15;

// In Hz. Zero means not yet known, which lets the first non-zero value win.
u32 arch_timer_rate;
// Zero marks an absent interrupt.
int arch_timer_ppi[ARCH_TIMER_MAX_TIMER_PPI];
enum arch_timer_ppi_nr arch_timer_uses_ppi = ARCH_TIMER_VIRT_PPI;
bool arch_timer_c3stop;
bool arch_counter_suspend_stop;
bool evtstrm_enable = true;
struct cpumask evtstrm_available;
struct clock_event_device *arch_timer_evt;
unsigned int arch_timers_present;
struct arch_timer_kvm_info kvm_info;

inline bool uses_virt() { return arch_timer_uses_ppi == ARCH_TIMER_VIRT_PPI; }

u64 arch_counter_get_cntpct(void)
{
	// Keeps the CPU from reading the counter ahead of earlier instructions, which would return a
	// time older than the code before it.
	isb();
	return __arch_counter_get_cntpct();
}

u64 arch_counter_get_cntvct(void)
{
	isb();
	return __arch_counter_get_cntvct();
}

u64 arch_counter_read(struct clocksource *cs) { return arch_timer_read_counter(); }
u64 arch_counter_read_cc(const struct cyclecounter *cc) { return arch_timer_read_counter(); }

constinit struct clocksource clocksource_counter = {
	.read = arch_counter_read,
	.name = "arch_sys_counter",
	.rating = 400,
	.id = CSID_ARM_ARCH_COUNTER,
	.flags = CLOCK_SOURCE_IS_CONTINUOUS,
};

constinit struct cyclecounter cyclecounter = {.read = arch_counter_read_cc};

inline int timer_shutdown(bool virt)
{
	u32 ctrl = arch_timer_read_ctrl(virt);
	ctrl &= ~ARCH_TIMER_CTRL_ENABLE;
	arch_timer_write_ctrl(virt, ctrl);
	isb();
	return 0;
}

int arch_timer_shutdown_virt(struct clock_event_device *clk) { return timer_shutdown(true); }
int arch_timer_shutdown_phys(struct clock_event_device *clk) { return timer_shutdown(false); }

// The compare value changes while the timer stays enabled.
inline int set_next_event(bool virt, unsigned long evt)
{
	u32 ctrl = arch_timer_read_ctrl(virt);
	isb();
	u64 cnt = virt ? __arch_counter_get_cntvct() : __arch_counter_get_cntpct();
	// The compare value is absolute: with the counter at 1000 and evt 15, the timer expires once
	// the counter reaches 1015. Expiry means the counter is at or past the value, so a deadline
	// that slips by before this write still fires and no error needs reporting.
	arch_timer_write_cval(virt, cnt + evt);
	ctrl |= ARCH_TIMER_CTRL_ENABLE;
	// Undoes the mask left by timer_handler(). The control write follows the compare write, so the
	// old, expired value is not unmasked.
	ctrl &= ~ARCH_TIMER_CTRL_IT_MASK;
	arch_timer_write_ctrl(virt, ctrl);
	isb();
	return 0;
}

int arch_timer_set_next_event_virt(unsigned long evt, struct clock_event_device *clk) { return set_next_event(true, evt); }
int arch_timer_set_next_event_phys(unsigned long evt, struct clock_event_device *clk) { return set_next_event(false, evt); }

inline irqreturn_t timer_handler(bool virt, struct clock_event_device *evt)
{
	u32 ctrl = arch_timer_read_ctrl(virt);
	if (!(ctrl & ARCH_TIMER_CTRL_IT_STAT))
		return IRQ_NONE;
	// The output is a level that stays asserted while the timer is expired; unmasked, it would
	// interrupt again as soon as the handler returned. The event handler may rearm the timer, so
	// the mask has to be written before it runs.
	ctrl |= ARCH_TIMER_CTRL_IT_MASK;
	arch_timer_write_ctrl(virt, ctrl);
	isb();
	evt->event_handler(evt);
	return IRQ_HANDLED;
}

irqreturn_t arch_timer_handler_virt(int irq, void *dev_id)
{
	return timer_handler(true, (struct clock_event_device *)dev_id);
}

irqreturn_t arch_timer_handler_phys(int irq, void *dev_id)
{
	return timer_handler(false, (struct clock_event_device *)dev_id);
}

// Level triggers only: an edge would lose an expiry raised while masked.
unsigned int check_ppi_trigger(int irq)
{
	unsigned int flags = irq_get_trigger_type((unsigned int)irq);
	if (flags != IRQ_TYPE_LEVEL_HIGH && flags != IRQ_TYPE_LEVEL_LOW) {
		pr_warn("arch_timer: WARNING: Invalid trigger for IRQ%d, assuming level low\n", irq);
		pr_warn("arch_timer: WARNING: Please fix your firmware\n");
		flags = IRQ_TYPE_LEVEL_LOW;
	}
	return flags;
}

// Which physical interrupt fires depends on the security state the kernel runs in, so when the
// secure one is chosen the non-secure one, if present, is requested and enabled beside it.
inline bool second_phys_ppi() { return arch_timer_uses_ppi == ARCH_TIMER_PHYS_SECURE_PPI && arch_timer_ppi[ARCH_TIMER_PHYS_NONSECURE_PPI]; }

void arch_timer_configure_cntkctl(void)
{
	u32 cntkctl = arch_timer_get_cntkctl();
	// User code may read the virtual counter, nothing else; the event
	// stream stays off until its own state turns it on.
	cntkctl &= ~(ARCH_TIMER_USR_PT_ACCESS_EN | ARCH_TIMER_USR_VT_ACCESS_EN | ARCH_TIMER_VIRT_EVT_EN |
		     ARCH_TIMER_USR_VCT_ACCESS_EN | ARCH_TIMER_USR_PCT_ACCESS_EN);
	cntkctl |= ARCH_TIMER_USR_VCT_ACCESS_EN;
	arch_timer_set_cntkctl(cntkctl);
}

void arch_timer_configure_rate(u32 rate, const struct arch_timer_cp15_desc *desc)
{
	if (arch_timer_rate)
		return;
	// A frequency given by the node overrides the one read from the counter frequency register.
	arch_timer_rate = desc && desc->has_clock_frequency ? desc->clock_frequency : rate;
	if (!arch_timer_rate)
		pr_warn("arch_timer: frequency not available\n");
	else
		WARN_ON(arch_timer_rate < 1000000);
}

void arch_timer_banner(void)
{
	bool cp15 = arch_timers_present & ARCH_TIMER_TYPE_CP15;
	bool mem = arch_timers_present & ARCH_TIMER_TYPE_MEM;
	// Two decimals from integer arithmetic: 19200000 Hz gives 19 and 1920 % 100 = 20, printed as
	// 19.20MHz.
	pr_info("arch_timer: %s%s%s timer(s) running at %lu.%02luMHz (%s%s%s).\n", cp15 ? "cp15" : "",
		cp15 && mem ? " and " : "", mem ? "mmio" : "", (unsigned long)arch_timer_rate / 1000000,
		(unsigned long)(arch_timer_rate / 10000) % 100, cp15 ? (uses_virt() ? "virt" : "phys") : "",
		cp15 && mem ? "/" : "", mem ? "phys" : "");
}

// Wide enough for 40 years at the rate, and never below 56 bits.
int arch_counter_width(u32 rate)
{
	// At 54 MHz the product is about 6.8e16, just below 2^56, giving 56 bits; at 1 GHz it is about
	// 1.26e18, above 2^60, giving 61. The largest u32 rate gives about 5.4e18, so the product fits
	// in a u64.
	int width = fls64((u64)rate * FORTY_YEARS_SECS - 1);
	return width < 56 ? 56 : width;
}

int arch_counter_register(void)
{
	u64 (*rd)(void) = uses_virt() ? arch_counter_get_cntvct : arch_counter_get_cntpct;
	clocksource_counter.vdso_clock_mode = VDSO_CLOCKMODE_ARCHTIMER;
	// Has to precede the first counter read and the clock source registration, as both go through
	// this pointer.
	arch_timer_read_counter = rd;

	int width = arch_counter_width(arch_timer_rate);
	clocksource_counter.mask = CLOCKSOURCE_MASK(width);
	cyclecounter.mask = CLOCKSOURCE_MASK(width);
	if (!arch_counter_suspend_stop)
		clocksource_counter.flags |= CLOCK_SOURCE_SUSPEND_NONSTOP;

	u64 start_count = arch_timer_read_counter();
	clocksource_register_hz(&clocksource_counter, arch_timer_rate);
	// Nothing here sets mult and shift before the clock source is registered, so they are copied
	// afterwards, and before timecounter_init() is given the cycle counter.
	cyclecounter.mult = clocksource_counter.mult;
	cyclecounter.shift = clocksource_counter.shift;
	timecounter_init(&kvm_info.timecounter, &cyclecounter, start_count);

	sched_clock_register(rd, width, arch_timer_rate);
	return 0;
}

int arch_timer_common_init(void)
{
	arch_timer_banner();
	arch_counter_register();
	return arch_timer_arch_init();
}

enum arch_timer_ppi_nr arch_timer_select_ppi(const struct arch_timer_cp15_desc *desc)
{
	// The virtual counter is the physical one minus an offset that firmware normally sets up;
	// without that, virtual time may disagree between CPUs.
	if (desc->cpu_registers_not_fw_configured)
		return ARCH_TIMER_PHYS_SECURE_PPI;
	// A kernel started with hyp mode can host guests, so the virtual timer is left to them.
	if (is_hyp_mode_available())
		return ARCH_TIMER_PHYS_SECURE_PPI;
	return arch_timer_ppi[ARCH_TIMER_VIRT_PPI] ? ARCH_TIMER_VIRT_PPI : ARCH_TIMER_PHYS_SECURE_PPI;
}

int arch_timer_register(void)
{
	// One device per CPU. The per-CPU pointer is the cookie for requesting and freeing the
	// interrupts, while the handler receives the running CPU's own copy.
	arch_timer_evt = alloc_percpu(struct clock_event_device);
	if (!arch_timer_evt)
		return -ENOMEM;

	int ppi = arch_timer_ppi[arch_timer_uses_ppi];
	int err;
	if (uses_virt()) {
		err = request_percpu_irq((unsigned int)ppi, arch_timer_handler_virt, "arch_timer", arch_timer_evt);
	} else {
		err = request_percpu_irq((unsigned int)ppi, arch_timer_handler_phys, "arch_timer", arch_timer_evt);
		if (!err && second_phys_ppi()) {
			ppi = arch_timer_ppi[ARCH_TIMER_PHYS_NONSECURE_PPI];
			err = request_percpu_irq((unsigned int)ppi, arch_timer_handler_phys, "arch_timer", arch_timer_evt);
			// Releases the first interrupt, which was granted; ppi keeps the number that failed,
			// for the message below.
			if (err)
				free_percpu_irq((unsigned int)arch_timer_ppi[ARCH_TIMER_PHYS_SECURE_PPI], arch_timer_evt);
		}
	}
	if (err) {
		pr_err("arch_timer: can't register interrupt %d (%d)\n", ppi, err);
		free_percpu(arch_timer_evt);
		arch_timer_evt = nullptr;
		return err;
	}

	err = timer_cpuhp_setup_state(CPUHP_AP_ARM_ARCH_TIMER_STARTING, "clockevents/arm/arch_timer:starting",
				arch_timer_starting_cpu, arch_timer_dying_cpu);
	if (err) {
		free_percpu_irq((unsigned int)arch_timer_ppi[arch_timer_uses_ppi], arch_timer_evt);
		if (second_phys_ppi())
			free_percpu_irq((unsigned int)arch_timer_ppi[ARCH_TIMER_PHYS_NONSECURE_PPI], arch_timer_evt);
		free_percpu(arch_timer_evt);
		// The null pointer also tells arch_timer_evtstrm_register() that there is no timer to
		// build the event stream on.
		arch_timer_evt = nullptr;
		return err;
	}
	return 0;
}

int arch_timer_evtstrm_starting_cpu(unsigned int cpu)
{
	u32 cntkctl = arch_timer_get_cntkctl();
	// The old trigger is cleared before the new one is OR-ed in, while the user access bits set by
	// arch_timer_configure_cntkctl() are kept.
	cntkctl &= ~ARCH_TIMER_EVT_TRIGGER_MASK;
	cntkctl |= ((u32)arch_timer_evtstrm_trigger_bit(arch_timer_rate) << ARCH_TIMER_EVT_TRIGGER_SHIFT) |
		   ARCH_TIMER_VIRT_EVT_EN;
	arch_timer_set_cntkctl(cntkctl);
	isb();
	elf_hwcap |= HWCAP_EVTSTRM;
	// Atomic because CPUs share this word and may set or clear their bits at the same time.
	__atomic_fetch_or(&evtstrm_available.bits[0], cpu_bit(cpu), __ATOMIC_SEQ_CST);
	return 0;
}

int arch_timer_evtstrm_dying_cpu(unsigned int cpu)
{
	__atomic_fetch_and(&evtstrm_available.bits[0], ~cpu_bit(cpu), __ATOMIC_SEQ_CST);
	return 0;
}

int early_evtstrm_cfg(char *buf) { return kstrtobool(buf, &evtstrm_enable); }

} // namespace
CXX_END

early_param("clocksource.arm_arch_timer.evtstrm", early_evtstrm_cfg);

int arch_timer_evtstrm_trigger_bit(u32 rate)
{
	u32 div = rate / ARCH_TIMER_EVT_STREAM_FREQ;
	if (!div)
		return 0;
	// Round to the nearer power of two.
	int lsb = fls(div) - 1;
	// The bit below the top one decides the rounding: for div 1920 the top bit is 10 and bit 9 is
	// set, so the result is 11 (2048); for 5400 the top bit is 12 and bit 11 is clear, so it stays
	// 12 (4096).
	if (lsb > 0 && (div & (1u << (lsb - 1))))
		lsb++;
	// The trigger field is four bits wide, so a larger value would spill into its neighbours.
	return lsb < (int)EVTSTRM_MAX_TRIGGER ? lsb : (int)EVTSTRM_MAX_TRIGGER;
}

// Must run on the CPU being brought up: the per-CPU pointer, the cp15 registers and the interrupt
// enable all act on the running CPU, and the cpu argument is not used.
int arch_timer_starting_cpu(unsigned int cpu)
{
	struct clock_event_device *clk = this_cpu_ptr(arch_timer_evt);

	clk->features = CE_FEAT_ONESHOT;
	// Tells the clock-event core that this timer may stop in deep idle, so another device has to
	// provide the wake-up.
	if (arch_timer_c3stop)
		clk->features |= CE_FEAT_STOPS_IN_IDLE;
	clk->name = "arch_sys_timer";
	clk->rating = 450;
	clk->cpumask = cpumask_of(smp_processor_id());
	clk->irq = arch_timer_ppi[arch_timer_uses_ppi];
	switch (arch_timer_uses_ppi) {
	case ARCH_TIMER_VIRT_PPI:
		clk->set_state_shutdown = arch_timer_shutdown_virt;
		clk->set_state_oneshot_stopped = arch_timer_shutdown_virt;
		clk->set_next_event = arch_timer_set_next_event_virt;
		break;
	case ARCH_TIMER_PHYS_SECURE_PPI:
	case ARCH_TIMER_PHYS_NONSECURE_PPI:
	case ARCH_TIMER_HYP_PPI:
		clk->set_state_shutdown = arch_timer_shutdown_phys;
		clk->set_state_oneshot_stopped = arch_timer_shutdown_phys;
		clk->set_next_event = arch_timer_set_next_event_phys;
		break;
	default:
		BUG();
	}
	// The timer may have been left running, so it is stopped before its interrupt is enabled
	// below.
	clk->set_state_shutdown(clk);
	// The upper limit is the largest delta a 32-bit unsigned long can carry to set_next_event().
	clockevents_config_and_register(clk, arch_timer_rate, ARCH_TIMER_CP15_STARTING_MIN_TICKS, 0xffffffff);

	unsigned int flags = check_ppi_trigger(arch_timer_ppi[arch_timer_uses_ppi]);
	enable_percpu_irq((unsigned int)arch_timer_ppi[arch_timer_uses_ppi], flags);
	if (second_phys_ppi()) {
		flags = check_ppi_trigger(arch_timer_ppi[ARCH_TIMER_PHYS_NONSECURE_PPI]);
		enable_percpu_irq((unsigned int)arch_timer_ppi[ARCH_TIMER_PHYS_NONSECURE_PPI], flags);
	}
	// This clears the event stream enable as well, so the event stream's starting callback has to
	// run later or its setting is lost.
	arch_timer_configure_cntkctl();
	return 0;
}

int arch_timer_dying_cpu(unsigned int cpu)
{
	struct clock_event_device *clk = this_cpu_ptr(arch_timer_evt);
	disable_percpu_irq((unsigned int)arch_timer_ppi[arch_timer_uses_ppi]);
	if (second_phys_ppi())
		disable_percpu_irq((unsigned int)arch_timer_ppi[ARCH_TIMER_PHYS_NONSECURE_PPI]);
	clk->set_state_shutdown(clk);
	return 0;
}

// Installed at the core initcall level, after the boot probe; registered
// as an initcall once start-up runs the timer probe and the hot-plug core.
int arch_timer_evtstrm_register(void)
{
	if (!arch_timer_evt || !evtstrm_enable)
		return 0;
	return timer_cpuhp_setup_state(CPUHP_AP_ARM_ARCH_TIMER_EVTSTRM_STARTING, "clockevents/arm/arch_timer_evtstrm:starting",
				 arch_timer_evtstrm_starting_cpu, arch_timer_evtstrm_dying_cpu);
}

int arch_timer_cp15_init(const struct arch_timer_cp15_desc *desc)
{
	if (arch_timers_present & ARCH_TIMER_TYPE_CP15) {
		pr_warn("arch_timer: multiple nodes in dt, skipping\n");
		return 0;
	}
	// Marked before anything can fail, so a later node is skipped even if this one ends in an
	// error.
	arch_timers_present |= ARCH_TIMER_TYPE_CP15;

	for (int i = ARCH_TIMER_PHYS_SECURE_PPI; i < ARCH_TIMER_MAX_TIMER_PPI; i++)
		if (desc->ppi[i] > 0)
			arch_timer_ppi[i] = desc->ppi[i];
	kvm_info.virtual_irq = arch_timer_ppi[ARCH_TIMER_VIRT_PPI];

	arch_timer_configure_rate(arch_timer_get_cntfrq(), desc);
	arch_timer_c3stop = !desc->always_on;
	// Reads the interrupts copied above. The choice, the rate and arch_timer_c3stop must all be in
	// place before arch_timer_register(), whose starting callback uses them.
	arch_timer_uses_ppi = arch_timer_select_ppi(desc);
	if (!arch_timer_ppi[arch_timer_uses_ppi]) {
		pr_err("arch_timer: No interrupt available, giving up\n");
		return -EINVAL;
	}
	arch_counter_suspend_stop = desc->no_tick_in_suspend;

	int ret = arch_timer_register();
	if (ret)
		return ret;
	// No memory-mapped timer frames are probed here: this node's probe is
	// the last one, so the common part runs now.
	return arch_timer_common_init();
}

u32 arch_timer_get_rate(void) { return arch_timer_rate; }

bool arch_timer_evtstrm_available(void) { return cpumask_test_cpu((unsigned int)smp_processor_id(), &evtstrm_available); }

struct arch_timer_kvm_info *arch_timer_get_kvm_info(void) { return &kvm_info; }

// Refuses every request and leaves the output arguments unwritten.
int kvm_arch_ptp_get_crosststamp(u64 *cycle, struct timespec64 *ts, struct clocksource **cs) { return -EOPNOTSUPP; }

int __init arch_timer_of_init(struct device_node *np)
{
	struct arch_timer_cp15_desc desc = {};
	// Named interrupts are taken by name whatever their order.
	bool by_name = of_property_present(np, "interrupt-names");
	for (int i = ARCH_TIMER_PHYS_SECURE_PPI; i < ARCH_TIMER_MAX_TIMER_PPI; i++) {
		int irq = by_name ? of_irq_get_byname(np, arch_timer_ppi_names[i]) : of_irq_get(np, i);
		// Lookup errors are negative and become 0, the mark for absent, so a missing interrupt
		// fails the probe only if it is the one selected.
		desc.ppi[i] = irq > 0 ? irq : 0;
	}
	// The read returns 0 on success, hence the negation.
	desc.has_clock_frequency = !of_property_read_u32(np, "clock-frequency", &desc.clock_frequency);
	desc.always_on = of_property_read_bool(np, "always-on");
	desc.cpu_registers_not_fw_configured = of_property_read_bool(np, "arm,cpu-registers-not-fw-configured");
	desc.no_tick_in_suspend = of_property_read_bool(np, "arm,no-tick-in-suspend");
	return arch_timer_cp15_init(&desc);
}

TIMER_OF_DECLARE(armv8_arch_timer, "arm,armv8-timer", arch_timer_of_init);
TIMER_OF_DECLARE(armv7_arch_timer, "arm,armv7-timer", arch_timer_of_init);

KERNEL_END
