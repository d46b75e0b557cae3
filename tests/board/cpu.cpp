// Simulated CPUs: one running context per CPU, per-CPU interrupt mask and
// IRQ input, interrupt delivery, board tasks and the CP15 registers.
#include "board/board.h"
#include "board/internal.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "asm/hosted_board.h"

namespace kernel {
static_assert(HOSTED_MAX_CPUS == board::max_cpus);
constinit struct hosted_board_cpu hosted_cpus[HOSTED_MAX_CPUS] = {
	{board::svc_mode, false, 0}, {board::svc_mode, false, 1}, {board::svc_mode, false, 2}, {board::svc_mode, false, 3}};
constinit __thread struct hosted_board_cpu *hosted_cpu_self = &hosted_cpus[0];
} // namespace kernel

namespace board {

struct task {
	cpu_state *cpu = nullptr;
	unsigned long flags = svc_mode;  // saved while not running
	bool wake = false;               // unpark token
	bool parked = false;
	bool done = false;
	bool is_idle = false;
	std::function<void()> fn;
	std::thread th;
	char name[32] = {};
};

struct cpu_state {
	int id = 0;
	// Status word of the running context and the IRQ input (constant-
	// initialised: static constructors may mask interrupts before ours ran).
	kernel::hosted_board_cpu *core() const { return &kernel::hosted_cpus[id]; }
	task *holder = nullptr;          // running context, under big_lock
	int irq_depth = 0;
	std::atomic<u64> entries{0};
	bool stop = false;
	std::thread idle;
	task idle_task;
	std::map<unsigned, u32> regs32;
	std::map<unsigned, u64> regs64;
};

namespace {

// Recursive so that wait predicates may call board queries.
std::recursive_mutex big_lock;
std::condition_variable_any big_cv;

cpu_state cpus[max_cpus];
int nr_cpus = 1;
int live_tasks;  // under big_lock
bool machine_up = false;
config cur_cfg;

task main_task;
thread_local task *tl_task = nullptr;

std::atomic<irq_entry_fn> entry_fn{nullptr};
std::mutex handler_lock;
std::map<unsigned, irq_handler> handlers;
std::function<void(regs *)> root_dispatch;

struct static_init {
	static_init()
	{
		for (int i = 0; i < max_cpus; i++) {
			cpus[i].id = i;
			cpus[i].idle_task.cpu = &cpus[i];
			cpus[i].idle_task.is_idle = true;
			std::snprintf(cpus[i].idle_task.name, sizeof cpus[i].idle_task.name, "idle/%d", i);
		}
		main_task.cpu = &cpus[0];
		std::snprintf(main_task.name, sizeof main_task.name, "main");
		cpus[0].holder = &main_task;
	}
} static_init_once;

task *cur() { return tl_task ? tl_task : &main_task; }

// The thread runs t from now on.
void set_self(task *t)
{
	tl_task = t;
	kernel::hosted_cpu_self = t->cpu->core();
}

bool line_up(const cpu_state &c) { return __atomic_load_n(&c.core()->irq_line, __ATOMIC_SEQ_CST); }
void set_line(cpu_state &c, bool level) { __atomic_store_n(&c.core()->irq_line, level, __ATOMIC_SEQ_CST); }

// Both under big_lock.
void release_cpu(task *t)
{
	cpu_state &c = *t->cpu;
	t->flags = c.core()->flags;
	c.holder = nullptr;
	big_cv.notify_all();
}

void acquire_cpu(std::unique_lock<std::recursive_mutex> &lk, task *t)
{
	cpu_state &c = *t->cpu;
	big_cv.wait(lk, [&] { return c.holder == nullptr; });
	c.holder = t;
	c.core()->flags = t->flags;
}

[[noreturn]] void die(const char *what, int cpu)
{
	std::fprintf(stderr, "board: %s on CPU %d\n", what, cpu);
	std::fflush(stderr);
	std::abort();
}

void take_interrupts(cpu_state &c)
{
	if (c.irq_depth >= 8)
		return;
	unsigned storm = 0;
	while (!(c.core()->flags & psr_i_bit) && line_up(c)) {
		if (++storm > 100000)
			die("interrupt storm (the handler never clears its source)", c.id);
		unsigned long saved = c.core()->flags;
		c.core()->flags = saved | psr_i_bit;
		regs r;
		std::memset(&r, 0, sizeof r);
		r.uregs[reg_cpsr] = saved;
		r.uregs[17] = ~0ul;
		c.irq_depth++;
		c.entries.fetch_add(1, std::memory_order_relaxed);
		irq_entry_fn fn = entry_fn.load();
		if (fn) {
			fn(&r);
		} else {
			std::function<void(regs *)> d;
			{
				std::lock_guard<std::mutex> g(handler_lock);
				d = root_dispatch;
			}
			if (!d)
				die("IRQ raised with no interrupt entry or controller", c.id);
			d(&r);
		}
		c.irq_depth--;
		c.core()->flags = saved;
		// What a handler changed may be what a board wait is waiting for.
		notify();
	}
}

void idle_loop(cpu_state *c)
{
	set_self(&c->idle_task);
	std::unique_lock<std::recursive_mutex> lk(big_lock);
	for (;;) {
		big_cv.wait(lk, [&] {
			return c->stop || (c->holder == nullptr && line_up(*c));
		});
		if (c->stop)
			break;
		c->holder = &c->idle_task;
		c->core()->flags = svc_mode;
		lk.unlock();
		take_interrupts(*c);
		lk.lock();
		c->holder = nullptr;
		big_cv.notify_all();
	}
}

void task_body(task *t)
{
	set_self(t);
	{
		std::unique_lock<std::recursive_mutex> lk(big_lock);
		acquire_cpu(lk, t);
	}
	deliver_here();
	t->fn();
	std::unique_lock<std::recursive_mutex> lk(big_lock);
	release_cpu(t);
	t->done = true;
	big_cv.notify_all();
}

} // namespace

cpu_state *this_cpu_state()
{
	// Static constructors elsewhere may mask interrupts before ours ran.
	cpu_state *c = cur()->cpu;
	return c ? c : &cpus[0];
}

void deliver_here()
{
	cpu_state &c = *this_cpu_state();
	if (!(c.core()->flags & psr_i_bit) && line_up(c))
		take_interrupts(c);
}

void init(const config &cfg)
{
	shutdown();
	if (cfg.ncpus < 1 || cfg.ncpus > max_cpus)
		die("bad CPU count", cfg.ncpus);
	cur_cfg = cfg;
	ram_setup(cfg.ram);
	clock_reset(cfg.counter_hz);
	std::unique_lock<std::recursive_mutex> lk(big_lock);
	nr_cpus = cfg.ncpus;
	for (int i = 0; i < max_cpus; i++) {
		cpu_state &c = cpus[i];
		set_line(c, false);
		c.core()->flags = svc_mode;
		c.irq_depth = 0;
		c.entries = 0;
		c.stop = false;
		c.regs32.clear();
		c.regs64.clear();
	}
	main_task.flags = svc_mode;
	main_task.wake = false;
	cpus[0].holder = &main_task;
	for (int i = 0; i < nr_cpus; i++)
		cpus[i].idle = std::thread(idle_loop, &cpus[i]);
	machine_up = true;
}

void shutdown()
{
	{
		std::unique_lock<std::recursive_mutex> lk(big_lock);
		if (live_tasks)
			die("shutdown with board tasks not joined", cur()->cpu->id);
		if (machine_up) {
			for (int i = 0; i < nr_cpus; i++)
				cpus[i].stop = true;
			big_cv.notify_all();
		}
	}
	for (int i = 0; i < max_cpus; i++)
		if (cpus[i].idle.joinable())
			cpus[i].idle.join();
	mmio_clear();
	gic_reset();
	bcm2836_reset();
	pl011_reset();
	user_reset();
	timers_reset();
	clear_irq_handlers();
	entry_fn = nullptr;
	{
		std::lock_guard<std::mutex> g(handler_lock);
		root_dispatch = nullptr;
	}
	set_timer_sink(nullptr);
	std::unique_lock<std::recursive_mutex> lk(big_lock);
	for (int i = 0; i < max_cpus; i++) {
		set_line(cpus[i], false);
		cpus[i].core()->flags = svc_mode;
	}
	cpus[0].holder = &main_task;
	nr_cpus = 1;
	machine_up = false;
	lk.unlock();
	ram_release();
}

const config &current_config() { return cur_cfg; }

int ncpus() { return nr_cpus; }
int this_cpu() { return cur()->cpu->id; }
bool irqs_masked() { return cur()->cpu->core()->flags & psr_i_bit; }
u64 irq_entries(int cpu) { return cpus[cpu].entries.load(); }
int in_irq() { return cur()->cpu->irq_depth; }

void set_irq_entry(irq_entry_fn fn) { entry_fn = fn; }

namespace {
std::atomic<void (*)(kernel::pt_regs *)> kernel_entry{nullptr};
void kernel_entry_trampoline(regs *r) { kernel_entry.load()(reinterpret_cast<kernel::pt_regs *>(r)); }
} // namespace

void cpu_set_irq_line(int cpu, bool level)
{
	if (cpu < 0 || cpu >= max_cpus)
		return;
	std::lock_guard<std::recursive_mutex> g(big_lock);
	set_line(cpus[cpu], level);
	if (level)
		big_cv.notify_all();
}

bool cpu_irq_line(int cpu) { return line_up(cpus[cpu]); }

void poll()
{
	timers_poll();
	deliver_here();
}

void set_irq_handler(unsigned hwirq, irq_handler h)
{
	std::lock_guard<std::mutex> g(handler_lock);
	handlers[hwirq] = std::move(h);
}

void clear_irq_handlers()
{
	std::lock_guard<std::mutex> g(handler_lock);
	handlers.clear();
}

bool run_irq_handler(unsigned hwirq)
{
	irq_handler h;
	{
		std::lock_guard<std::mutex> g(handler_lock);
		auto it = handlers.find(hwirq);
		if (it == handlers.end())
			return false;
		h = it->second;
	}
	h(hwirq);
	return true;
}

void set_root_dispatch(std::function<void(regs *)> fn)
{
	std::lock_guard<std::mutex> g(handler_lock);
	root_dispatch = std::move(fn);
}

// --- tasks -----------------------------------------------------------------

task *task_start(int cpu, std::function<void()> fn, const char *name)
{
	if (cpu < 0 || cpu >= nr_cpus)
		die("task_start on a CPU that is not up", cpu);
	task *t = new task;
	{
		std::lock_guard<std::recursive_mutex> g(big_lock);
		live_tasks++;
	}
	t->cpu = &cpus[cpu];
	t->fn = std::move(fn);
	std::snprintf(t->name, sizeof t->name, "%s", name ? name : "task");
	t->th = std::thread(task_body, t);
	return t;
}

void task_join(task *t)
{
	wait_until([t] { return t->done; });
	t->th.join();
	delete t;
	std::lock_guard<std::recursive_mutex> g(big_lock);
	live_tasks--;
}

void run_on(int cpu, std::function<void()> fn) { task_join(task_start(cpu, std::move(fn), "run_on")); }

task *current_task() { return cur(); }
int task_cpu(const task *t) { return t->cpu->id; }
const char *task_name(const task *t) { return t->name; }

namespace {

// A context that waits with IRQs masked spins on its CPU; one that waits
// unmasked (or parks) lets the CPU run other contexts and take interrupts.
void wait_on_cpu(const std::function<bool()> &pred, bool release)
{
	task *t = cur();
	if (this_cpu_state()->irq_depth)
		die("blocking wait inside an interrupt handler", this_cpu_state()->id);
	std::unique_lock<std::recursive_mutex> lk(big_lock);
	if (pred())
		return;
	if (!release) {
		big_cv.wait(lk, pred);
		return;
	}
	release_cpu(t);
	big_cv.wait(lk, pred);
	acquire_cpu(lk, t);
	lk.unlock();
	deliver_here();
}

} // namespace

void wait_until(const std::function<bool()> &pred)
{
	wait_on_cpu(pred, !(this_cpu_state()->core()->flags & psr_i_bit));
}

void settle()
{
	if (this_cpu_state()->irq_depth)
		die("settle or advance_ns inside an interrupt handler", this_cpu_state()->id);
	if (!machine_up)
		return;
	std::unique_lock<std::recursive_mutex> lk(big_lock);
	big_cv.wait(lk, [] {
		for (int i = 0; i < nr_cpus; i++) {
			cpu_state &c = cpus[i];
			// An idle CPU still in its handler counts as busy: the
			// controller may have dropped the line at acknowledge.
			if (c.holder == &c.idle_task || (line_up(c) && c.holder == nullptr))
				return false;
		}
		return true;
	});
}

void notify()
{
	std::lock_guard<std::recursive_mutex> g(big_lock);
	big_cv.notify_all();
}

void park()
{
	task *t = cur();
	{
		std::unique_lock<std::recursive_mutex> lk(big_lock);
		if (t->wake) {
			t->wake = false;
			return;
		}
		t->parked = true;
	}
	wait_on_cpu([t] { return t->wake; }, true);
	std::lock_guard<std::recursive_mutex> g(big_lock);
	t->wake = false;
	t->parked = false;
}

bool unpark(task *t)
{
	std::lock_guard<std::recursive_mutex> g(big_lock);
	bool was = t->parked && !t->wake;
	t->wake = true;
	big_cv.notify_all();
	return was;
}

bool task_parked(const task *t)
{
	std::lock_guard<std::recursive_mutex> g(big_lock);
	return t->parked && !t->wake;
}

void wfi()
{
	cpu_state *c = this_cpu_state();
	// Wakes on a pending interrupt even when masked, keeping the CPU.
	wait_on_cpu([c] { return line_up(*c); }, false);
	deliver_here();
}

void barrier::wait()
{
	unsigned gen;
	{
		std::lock_guard<std::recursive_mutex> g(big_lock);
		gen = gen_;
		if (++arrived_ == count_) {
			arrived_ = 0;
			gen_++;
			big_cv.notify_all();
			return;
		}
	}
	wait_until([this, gen] { return gen_ != gen; });
}

// --- system registers ------------------------------------------------------

u32 sysreg_read(unsigned reg)
{
	cpu_state &c = *cur()->cpu;
	u32 v;
	switch (reg) {
	case MIDR:
		v = cur_cfg.midr;
		break;
	case MPIDR:
		v = cur_cfg.mpidr_base | u32(c.id);
		break;
	default:
		if ((reg >> 8 & 0xf) == 14) {
			v = timer_reg_read(c.id, reg);
		} else {
			auto it = c.regs32.find(reg);
			v = it == c.regs32.end() ? 0 : it->second;
		}
	}
	return v;
}

void sysreg_write(unsigned reg, u32 val)
{
	cpu_state &c = *cur()->cpu;
	if (reg == MIDR || reg == MPIDR)
		die("write to a read-only ID register", c.id);
	if ((reg >> 8 & 0xf) == 14)
		timer_reg_write(c.id, reg, val);
	else
		c.regs32[reg] = val;
	deliver_here();
}

u64 sysreg_read64(unsigned reg)
{
	cpu_state &c = *cur()->cpu;
	if ((reg & 0xf) == 14)
		return timer_reg_read64(c.id, reg);
	auto it = c.regs64.find(reg);
	return it == c.regs64.end() ? 0 : it->second;
}

void sysreg_write64(unsigned reg, u64 val)
{
	cpu_state &c = *cur()->cpu;
	if ((reg & 0xf) == 14)
		timer_reg_write64(c.id, reg, val);
	else
		c.regs64[reg] = val;
	deliver_here();
}

} // namespace board

namespace kernel {
void hosted_set_irq_entry(void (*entry)(struct pt_regs *regs))
{
	board::kernel_entry = entry;
	board::set_irq_entry(entry ? board::kernel_entry_trampoline : nullptr);
}
} // namespace kernel

// --- kernel-facing ---------------------------------------------------------

namespace kernel {

using namespace board;

using board::psr_i_bit;

void hosted_deliver_irqs(void) { board::deliver_here(); }
void hosted_wfi(void) { board::wfi(); }

unsigned long hosted_cp15_read(unsigned int reg) { return board::sysreg_read(reg); }
void hosted_cp15_write(unsigned int reg, unsigned long val) { board::sysreg_write(reg, u32(val)); }
u64 hosted_cp15_read64(unsigned int reg) { return board::sysreg_read64(reg); }
void hosted_cp15_write64(unsigned int reg, u64 val) { board::sysreg_write64(reg, val); }

} // namespace kernel
