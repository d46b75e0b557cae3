// Simulated CPUs: one running context per CPU, per-CPU interrupt mask and
// IRQ input, interrupt delivery, the task switch engine and the CP15
// registers.
#include "board/board.h"
#include "board/internal.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <mutex>
#include <thread>
#include <vector>
#include <csetjmp>

#include "asm/hosted_board.h"
#include "morva/sched.h"
#include "morva/cpuhotplug.h"
#include "morva/sched/signal.h"
#include "morva/sched/task.h"
#include "morva/cred.h"
#include "morva/nsproxy.h"
#include "morva/pid.h"
#include "morva/refcount.h"
#include "morva/rcupdate.h"
#include "morva/context_tracking.h"
#include "asm/proc-fns.h"

namespace kernel {
static_assert(HOSTED_MAX_CPUS == board::max_cpus);
constinit struct hosted_board_cpu hosted_cpus[HOSTED_MAX_CPUS] = {
	{board::svc_mode, false, 0}, {board::svc_mode, false, 1}, {board::svc_mode, false, 2}, {board::svc_mode, false, 3}};
constinit __thread struct hosted_board_cpu *hosted_cpu_self = &hosted_cpus[0];
void pcpu_hosted_setup(void); // mm/percpu.hosted.cpp: makes the per-CPU areas, or waits for them
} // namespace kernel

namespace board {

// A board context: one kernel task and the host thread that runs it. The
// thread executes only while the scheduler has the task on a CPU; the
// hosted __switch_to hands the simulated CPU from one thread to the next.
struct task {
	cpu_state *cpu = nullptr;        // where it runs (or ran last)
	kernel::task_struct *ts = nullptr;
	std::mutex m;                     // hand-over of the CPU
	std::condition_variable cv;
	bool go = false;
	kernel::task_struct *last = nullptr;
	bool done = false;                // fn returned (under big_lock)
	bool released = false;            // the kernel dropped the record (under big_lock)
	bool is_idle = false;
	std::function<void()> fn;
	std::thread th;
	jmp_buf exit_jb;                  // a dead task's thread leaves the kernel here
	char name[32] = {};
	int idle_state = 0;               // an idle task's cpu_startup_entry argument
};

struct cpu_state {
	int id = 0;
	// Status word of the running context and the IRQ input (constant-
	// initialised: static constructors may mask interrupts before ours ran).
	kernel::hosted_board_cpu *core() const { return &kernel::hosted_cpus[id]; }
	std::atomic<task *> holder{nullptr}; // running context
	int irq_depth = 0;
	std::atomic<u64> entries{0};
	std::atomic<u64> ipis{0};
	std::atomic<bool> ipi_pending{false};
	// Call-function and irq-work IPIs raised and not yet taken (ipi.cpp).
	std::atomic<unsigned> soft_ipis{0};
	std::atomic<bool> dev_line{false}; // the interrupt controller's output
	std::atomic<u64> call_ipis{0};
	std::atomic<bool> released{false}; // by the secondary start, once
	// The wait for an interrupt: woken by the IRQ line and by IPIs.
	std::mutex &wfi_lock = *new std::mutex;
	std::condition_variable &wfi_cv = *new std::condition_variable;
	task *idle = nullptr;
	std::map<unsigned, u32> regs32;
	std::map<unsigned, u64> regs64;
};

namespace {

// Recursive so that wait predicates may call board queries. Kernel locks
// are never taken under it; the switch engine takes it under them.
std::recursive_mutex &big_lock = *new std::recursive_mutex;
std::condition_variable_any &big_cv = *new std::condition_variable_any;

cpu_state cpus[max_cpus];
int nr_cpus = 1;
int live_tasks;  // under big_lock
bool machine_up = false;
// Records of joined tasks, freed when the machine stops (task_join).
std::vector<kernel::task_struct *> &joined_records = *new std::vector<kernel::task_struct *>;
void free_joined_records();
bool machine_started = false; // the scheduler came up on an earlier machine
config cur_cfg;

thread_local task *tl_task = nullptr;
// Contexts of threads that are no board task (plain test threads): a task
// record the scheduler never switches.
thread_local task *tl_foreign = nullptr;

std::atomic<irq_entry_fn> entry_fn{nullptr};
std::mutex handler_lock;
std::map<unsigned, irq_handler> handlers;
std::function<void(regs *)> root_dispatch;

struct static_init {
	static_init()
	{
		for (int i = 0; i < max_cpus; i++)
			cpus[i].id = i;
	}
} static_init_once;

task *cur() { return tl_task ? tl_task : tl_foreign; }

// The thread runs t from now on.
void set_self(task *t)
{
	tl_task = t;
	kernel::hosted_cpu_self = t->cpu->core();
}

bool line_up(const cpu_state &c) { return __atomic_load_n(&c.core()->irq_line, __ATOMIC_SEQ_CST); }
// The input the kernel sees is the controller's line or a pending soft IPI.
void update_line(cpu_state &c)
{
	__atomic_store_n(&c.core()->irq_line, c.dev_line.load() || c.soft_ipis.load() != 0, __ATOMIC_SEQ_CST);
}
void set_line(cpu_state &c, bool level)
{
	c.dev_line = level;
	update_line(c);
}

void wake_wfi(cpu_state &c)
{
	std::lock_guard<std::mutex> g(c.wfi_lock);
	c.wfi_cv.notify_all();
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
		if (unsigned ipis = c.soft_ipis.exchange(0)) {
			update_line(c);
			handle_soft_ipis(ipis);
		} else if (fn) {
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

} // namespace

cpu_state *this_cpu_state()
{
	task *t = cur();
	return t && t->cpu ? t->cpu : &cpus[0];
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
	// CPUs that go offline below first finish what runs or waits there
	// (the kernel's per-CPU threads of an earlier bring-up).
	if (cfg.secondary_wait && machine_started) {
		for (int i = 1; i < max_cpus; i++)
			for (int n = 0; n < 20000; n++) {
				task *h = cpus[i].holder.load();
				if (h && h->is_idle && kernel::idle_cpu(i))
					break;
				std::this_thread::sleep_for(std::chrono::microseconds(100));
			}
	}
	if (cfg.ncpus < 1 || cfg.ncpus > max_cpus)
		die("bad CPU count", cfg.ncpus);
	sched_bring_up();
	cur_cfg = cfg;
	ram_setup(cfg.ram);
	clock_reset(cfg.counter_hz);
	std::unique_lock<std::recursive_mutex> lk(big_lock);
	nr_cpus = cfg.ncpus;
	for (int i = 0; i < max_cpus; i++) {
		cpu_state &c = cpus[i];
		c.soft_ipis = 0;
		set_line(c, false);
		c.irq_depth = 0;
		c.entries = 0;
		c.ipis = 0;
		c.call_ipis = 0;
		c.regs32.clear();
		c.regs64.clear();
	}
	// The caller's context starts unmasked; the other CPUs' contexts keep
	// their own state.
	this_cpu_state()->core()->flags = svc_mode;
	set_cpus_up(cfg.secondary_wait ? 1 : nr_cpus);
	if (cfg.secondary_wait) {
		kernel::cpumask_clear(&kernel::__cpu_present_mask);
		for (int i = 0; i < nr_cpus; i++)
			kernel::cpumask_set_cpu(unsigned(i), &kernel::__cpu_present_mask);
		kernel::atomic_set(&kernel::__num_online_cpus, 1);
		// Idle CPUs see themselves offline at their next pass.
		for (int i = 1; i < max_cpus; i++) {
			cpus[i].released = false;
			cpus[i].ipi_pending = true;
			wake_wfi(cpus[i]);
		}
	}
	machine_up = true;
	machine_started = true;
	big_cv.notify_all();
}

void shutdown()
{
	{
		std::unique_lock<std::recursive_mutex> lk(big_lock);
		if (live_tasks)
			die("shutdown with board tasks not joined", this_cpu_state()->id);
	}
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
	for (int i = 0; i < max_cpus; i++)
		set_line(cpus[i], false);
	nr_cpus = 1;
	machine_up = false;
	lk.unlock();
	free_joined_records();
	ram_release();
}

const config &current_config() { return cur_cfg; }

int ncpus() { return nr_cpus; }
int this_cpu() { return this_cpu_state()->id; }
bool irqs_masked() { return this_cpu_state()->core()->flags & psr_i_bit; }
u64 irq_entries(int cpu) { return cpus[cpu].entries.load(); }
int in_irq() { return this_cpu_state()->irq_depth; }

void set_irq_entry(irq_entry_fn fn) { entry_fn = fn; }

namespace {
std::atomic<void (*)(kernel::pt_regs *)> kernel_entry{nullptr};
void kernel_entry_trampoline(regs *r) { kernel_entry.load()(reinterpret_cast<kernel::pt_regs *>(r)); }
} // namespace

void cpu_set_irq_line(int cpu, bool level)
{
	if (cpu < 0 || cpu >= max_cpus)
		return;
	{
		std::lock_guard<std::recursive_mutex> g(big_lock);
		set_line(cpus[cpu], level);
		if (level)
			big_cv.notify_all();
	}
	if (level)
		wake_wfi(cpus[cpu]);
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

// --- tasks and the switch engine ------------------------------------------
//
// Every context is a kernel task: the test's main thread, each board task
// and each CPU's idle task (CPU 0's is the boot task, init_task). Its host
// thread runs only while the scheduler has the task on a CPU: the hosted
// __switch_to passes the CPU to the next task's thread and blocks until a
// later switch passes one back. A dead task's thread leaves through its
// exit point after its last switch.

namespace {

// A task record with its board context behind it.
struct record {
	kernel::task_struct ts;
	task *ctx;
};

// Contexts are never destroyed at exit: their threads may still wait on them.
task &boot_ctx = *new task;  // init_task: CPU 0's idle task
task *main_ctx;
std::once_flag up_once;
int next_pid = 2;           // under big_lock

// Waiters of wait_until, woken by notify(). Kernel locks may be taken
// under it, never the other way round.
std::recursive_mutex &waiters_lock = *new std::recursive_mutex; // notify() nests from interrupt handlers
std::vector<kernel::task_struct *> &waiters = *new std::vector<kernel::task_struct *>;
std::atomic<int> nr_waiters{0};
std::atomic<int> settle_waiters{0};

// Records the board made (board tasks, idle tasks, plain host threads) and
// the contexts of tasks the kernel created itself (copy_process), whose
// threads start at their first switch-in. A created task's context goes
// with its scheduler reference: its record is freed, and its address may
// be reused, after that.
std::mutex &records_lock = *new std::mutex;
std::unordered_set<const kernel::task_struct *> &board_records = *new std::unordered_set<const kernel::task_struct *>;
std::unordered_map<const kernel::task_struct *, task *> &created = *new std::unordered_map<const kernel::task_struct *, task *>;
// Contexts of released created tasks: kept, as their threads may still be
// leaving the kernel after the last switch.
std::vector<task *> &retired = *new std::vector<task *>;

void add_board_record(const kernel::task_struct *p)
{
	std::lock_guard<std::mutex> g(records_lock);
	board_records.insert(p);
}

task *created_ctx(kernel::task_struct *p);

task *ctx_of(kernel::task_struct *p)
{
	if (p == &kernel::init_task)
		return &boot_ctx;
	{
		std::lock_guard<std::mutex> g(records_lock);
		if (board_records.count(p))
			return reinterpret_cast<record *>(p)->ctx;
		auto it = created.find(p);
		if (it != created.end())
			return it->second;
	}
	return created_ctx(p);
}

// What a board record has of a process: the boot task's credentials,
// namespaces, group and handler records and pid, and empty lists of its
// own, so that the kernel can create children of it. Its kernel stack is
// its host thread's and the board frees the record: it keeps a reference
// and a stack pin of its own, so the kernel never releases either.
void fill_process_fields(kernel::task_struct *p)
{
	p->real_cred = p->cred = &kernel::init_cred;
	p->signal = &kernel::init_signals;
	p->sighand = &kernel::init_sighand;
	p->nsproxy = &kernel::init_nsproxy;
	p->thread_pid = &kernel::init_struct_pid;
	p->real_parent = p->parent = &kernel::init_task;
	p->exit_signal = -1;
	kernel::INIT_LIST_HEAD(&p->children);
	kernel::INIT_LIST_HEAD(&p->sibling);
	kernel::INIT_LIST_HEAD(&p->ptraced);
	kernel::INIT_LIST_HEAD(&p->ptrace_entry);
	kernel::INIT_LIST_HEAD(&p->pending.list);
	kernel::INIT_LIST_HEAD(&p->pi_state_list);
	kernel::INIT_LIST_HEAD(&p->sysvshm_shm_clist);
	kernel::spin_lock_init(&p->alloc_lock);
	kernel::refcount_set(&p->usage, 2);
	kernel::refcount_set(&p->stack_refcount, 2);
	kernel::refcount_set(&p->rcu_users, 2);
	p->timer_slack_ns = p->default_timer_slack_ns = 50000;
}

// Fills what copying the parent would give a new task, for the fork hooks.
kernel::task_struct *new_record(task *t, int cpu, const char *name)
{
	auto *r = new record{};
	r->ctx = t;
	kernel::task_struct *p = &r->ts;
	kernel::task_struct *parent = kernel::get_current();
	p->policy = parent->policy;
	p->static_prio = parent->static_prio;
	p->normal_prio = parent->normal_prio;
	p->prio = parent->prio;
	p->rt_priority = parent->rt_priority;
	p->se.load = parent->se.load;
	p->sched_class = parent->sched_class;
	kernel::refcount_set(&p->usage, 2);
	p->flags = kernel::PF_KTHREAD;
	p->mm_cid = p->last_mm_cid = p->migrate_from_cpu = -1;
	kernel::raw_spin_lock_init(&p->pi_lock);
	kernel::cpumask_clear(&p->cpus_mask);
	kernel::cpumask_set_cpu(unsigned(cpu), &p->cpus_mask);
	p->cpus_ptr = &p->cpus_mask;
	p->nr_cpus_allowed = 1;
	task_thread_info(p)->cpu = unsigned(cpu);
	p->group_leader = p;
	kernel::INIT_LIST_HEAD(&p->tasks);
	kernel::INIT_LIST_HEAD(&p->thread_node);
	fill_process_fields(p);
	add_board_record(p);
	{
		std::lock_guard<std::recursive_mutex> g(big_lock);
		p->pid = next_pid++;
	}
	std::snprintf(p->comm, sizeof p->comm, "%s", name);
	t->ts = p;
	t->cpu = &cpus[cpu];
	std::snprintf(t->name, sizeof t->name, "%s", name);
	return p;
}

// Blocks the calling thread until a switch hands it a CPU; returns the task
// switched away from.
kernel::task_struct *wait_switched_in(task *t)
{
	std::unique_lock<std::mutex> lk(t->m);
	t->cv.wait(lk, [t] { return t->go; });
	t->go = false;
	lk.unlock();
	set_self(t);
	return t->last;
}

// A task the kernel created: its thread starts where copy_thread left it,
// calling the kernel thread's function; a function that returns ends the
// task (kernel threads leave through do_exit).
task *created_ctx(kernel::task_struct *p)
{
	task *t = new task;
	t->ts = p;
	t->cpu = &cpus[kernel::task_cpu(p)];
	std::snprintf(t->name, sizeof t->name, "%s", p->comm);
	{
		std::lock_guard<std::mutex> g(records_lock);
		auto it = created.find(p);
		if (it != created.end()) {
			delete t;
			return it->second;
		}
		created[p] = t;
	}
	t->th = std::thread([t] {
		kernel::task_struct *last = wait_switched_in(t);
		if (setjmp(t->exit_jb) == 0) {
			kernel::schedule_tail(last);
			const kernel::cpu_context_save &c = t->ts->thread_info.cpu_context;
			auto fn = reinterpret_cast<int (*)(void *)>(static_cast<uintptr_t>(c.r5));
			void *arg = reinterpret_cast<void *>(static_cast<uintptr_t>(c.r4));
			if (!fn)
				die("a created task without a function: user tasks do not run on the board", 0);
			kernel::do_exit(fn(arg));
		}
	});
	t->th.detach();
	return t;
}

void run_idle(task *t)
{
	set_self(t);
	setjmp(t->exit_jb); // back here when the CPU comes online again
	kernel::cpu_startup_entry(t->idle_state);
}

void idle_thread(task *t)
{
	t->cpu->holder = t;
	// The idle loop keeps per-CPU state (the tick's record): the secondary
	// CPUs' loops start once the per-CPU areas exist, which the program's
	// start-up may still be making (then this waits; the boot CPU's first
	// idle period ends before, by switching to it) or never makes.
	kernel::pcpu_hosted_setup();
	run_idle(t);
}

void boot_thread()
{
	boot_ctx.ts = &kernel::init_task;
	boot_ctx.cpu = &cpus[0];
	boot_ctx.is_idle = true;
	std::snprintf(boot_ctx.name, sizeof boot_ctx.name, "swapper/0");
	set_self(&boot_ctx);
	cpus[0].holder = &boot_ctx;
	kernel::sched_init();
	cpus[0].idle = &boot_ctx;
	for (int c = 1; c < max_cpus; c++) {
		task *t = new task;
		new_record(t, c, "swapper");
		t->is_idle = true;
		kernel::__sched_fork(0, t->ts);
		kernel::init_idle(t->ts, c);
		cpus[c].idle = t;
		t->th = std::thread(idle_thread, t);
		t->th.detach();
	}
	for (unsigned c = 0; c < max_cpus; c++)
		kernel::sched_cpu_activate(c);
	kernel::sched_fork(0, main_ctx->ts);
	kernel::sched_cgroup_fork(main_ctx->ts, nullptr);
	kernel::wake_up_new_task(main_ctx->ts);
	run_idle(&boot_ctx);
}

void mask_set(kernel::cpumask *m, int n)
{
	kernel::cpumask_clear(m);
	for (int c = 0; c < n; c++)
		kernel::cpumask_set_cpu(unsigned(c), m);
}

} // namespace

void set_cpus_up(int n)
{
	mask_set(&kernel::__cpu_online_mask, n);
	mask_set(&kernel::__cpu_active_mask, n);
}

// Starts the scheduler once per program: the calling thread becomes the
// running task "main" on CPU 0, keeping its interrupt mask.
void sched_bring_up()
{
	if (tl_task)
		return;
	std::call_once(up_once, [] {
		unsigned long flags = cpus[0].core()->flags;
		// The idle loops wait in the processor's idle routine (the
		// architecture's arch_cpu_idle calls it), which the boot CPU's
		// set-up would have picked.
		if (!kernel::processor._do_idle)
			kernel::processor._do_idle = kernel::v7_processor_functions._do_idle;
		kernel::nr_cpu_ids = max_cpus;
		mask_set(&kernel::__cpu_possible_mask, max_cpus);
		mask_set(&kernel::__cpu_present_mask, max_cpus);
		set_cpus_up(max_cpus);
		main_ctx = new task;
		main_ctx->cpu = &cpus[0];
		kernel::set_load_weight(&kernel::init_task, false);
		// The record is filled as a copy of the boot task's.
		tl_task = &boot_ctx;
		boot_ctx.ts = &kernel::init_task;
		boot_ctx.cpu = &cpus[0];
		new_record(main_ctx, 0, "main");
		tl_task = nullptr;
		std::thread(boot_thread).detach();
		kernel::task_struct *last = wait_switched_in(main_ctx);
		kernel::schedule_tail(last);
		cpus[0].core()->flags = flags;
	});
}

namespace {
task *start_task(int cpu, std::function<void()> fn, const char *name, bool joined)
{
	sched_bring_up();
	if (cpu < 0 || cpu >= nr_cpus)
		die("task_start on a CPU that is not up", cpu);
	task *t = new task;
	if (joined) {
		std::lock_guard<std::recursive_mutex> g(big_lock);
		live_tasks++;
	}
	t->fn = std::move(fn);
	kernel::task_struct *p = new_record(t, cpu, name ? name : "task");
	kernel::sched_fork(0, p);
	kernel::sched_cgroup_fork(p, nullptr);
	t->th = std::thread([t] {
		kernel::task_struct *last = wait_switched_in(t);
		if (setjmp(t->exit_jb) == 0) {
			kernel::schedule_tail(last);
			t->fn();
			t->fn = nullptr;
			{
				std::lock_guard<std::recursive_mutex> g(big_lock);
				t->done = true;
			}
			notify();
			kernel::do_task_dead();
		}
	});
	kernel::wake_up_new_task(p);
	return t;
}
} // namespace

task *task_start(int cpu, std::function<void()> fn, const char *name) { return start_task(cpu, std::move(fn), name, true); }
task *daemon_start(int cpu, std::function<void()> fn, const char *name)
{
	return start_task(cpu, std::move(fn), name, false);
}

void kick(int cpu)
{
	cpu_state &c = cpus[cpu];
	c.ipi_pending = true;
	wake_wfi(c);
}

void task_join(task *t)
{
	// Also until every other holder (a waker's wake queue) has dropped its
	// reference: the record is freed here, whatever its count says.
	wait_until([t] { return t->done && t->released && kernel::refcount_read(&t->ts->usage) <= 2; });
	t->th.join();
	// The task record stays until the machine stops: another CPU may still
	// be reading it under an RCU read section (a mutex spinner looking at
	// its last owner), as a record freed after a grace period would allow.
	std::lock_guard<std::recursive_mutex> g(big_lock);
	joined_records.push_back(t->ts);
	delete t;
	live_tasks--;
}

namespace {
void free_joined_records()
{
	std::lock_guard<std::recursive_mutex> g(big_lock);
	for (kernel::task_struct *ts : joined_records)
		delete reinterpret_cast<record *>(ts);
	joined_records.clear();
}
} // namespace

void run_on(int cpu, std::function<void()> fn) { task_join(task_start(cpu, std::move(fn), "run_on")); }

task *current_task()
{
	sched_bring_up();
	return cur();
}
int task_cpu(const task *t) { return t->cpu->id; }
const char *task_name(const task *t) { return t->name; }
kernel::task_struct *task_record(const task *t) { return t->ts; }

u64 ipis_sent(int cpu) { return cpus[cpu].ipis.load(); }
u64 call_ipis_sent(int cpu) { return cpus[cpu].call_ipis.load(); }

void release_cpu(int cpu)
{
	{
		std::lock_guard<std::recursive_mutex> g(big_lock);
		cpus[cpu].released = true;
		big_cv.notify_all();
	}
	cpus[cpu].ipi_pending = true;
	wake_wfi(cpus[cpu]);
}

void raise_soft_ipi(int cpu, unsigned ipi)
{
	cpu_state &c = cpus[cpu];
	if (ipi & soft_ipi_call)
		c.call_ipis++;
	c.soft_ipis.fetch_or(ipi);
	update_line(c);
	wake_wfi(c);
	notify();
}

std::atomic<switch_check_fn> switch_check{nullptr};
void set_switch_check(switch_check_fn fn) { switch_check = fn; }

void wait_until(const std::function<bool()> &pred)
{
	if (this_cpu_state()->irq_depth)
		die("blocking wait inside an interrupt handler", this_cpu_state()->id);
	if (!tl_task || (this_cpu_state()->core()->flags & psr_i_bit)) {
		// Masked (or no task): keep the CPU and wait for the change.
		std::unique_lock<std::recursive_mutex> lk(big_lock);
		big_cv.wait(lk, pred);
		return;
	}
	kernel::task_struct *me = tl_task->ts;
	for (;;) {
		{
			std::lock_guard<std::recursive_mutex> g(waiters_lock);
			waiters.push_back(me);
			nr_waiters++;
		}
		kernel::set_current_state(kernel::TASK_UNINTERRUPTIBLE);
		bool ok;
		{
			std::lock_guard<std::recursive_mutex> g(big_lock);
			ok = pred();
		}
		if (!ok)
			kernel::schedule();
		kernel::__set_current_state(kernel::TASK_RUNNING);
		{
			std::lock_guard<std::recursive_mutex> g(waiters_lock);
			for (auto it = waiters.begin(); it != waiters.end(); ++it)
				if (*it == me) {
					waiters.erase(it);
					nr_waiters--;
					break;
				}
		}
		if (ok)
			return;
		std::lock_guard<std::recursive_mutex> g(big_lock);
		if (pred())
			return;
	}
}

void settle()
{
	if (this_cpu_state()->irq_depth)
		die("settle or advance_ns inside an interrupt handler", this_cpu_state()->id);
	if (!machine_up)
		return;
	settle_waiters++;
	std::unique_lock<std::recursive_mutex> lk(big_lock);
	big_cv.wait(lk, [] {
		for (int i = 0; i < nr_cpus; i++) {
			cpu_state &c = cpus[i];
			// An idle CPU takes its interrupt before time moves on; one
			// still in its handler counts as busy (the controller may have
			// dropped the line at acknowledge).
			task *h = c.holder.load();
			if (h && h->is_idle && (line_up(c) || c.irq_depth))
				return false;
		}
		return true;
	});
	settle_waiters--;
}

void notify()
{
	{
		std::lock_guard<std::recursive_mutex> g(big_lock);
		big_cv.notify_all();
	}
	std::lock_guard<std::recursive_mutex> g(waiters_lock);
	for (kernel::task_struct *p : waiters)
		kernel::wake_up_process(p);
}

namespace {

// Board waits re-check their condition at notify(), and while their CPU
// idles, every poll period: conditions that change without a notify (a
// task going to sleep) are seen too.
constexpr auto idle_poll_period = std::chrono::microseconds(500);

void poke_waiters(int cpu)
{
	std::lock_guard<std::recursive_mutex> g(waiters_lock);
	for (kernel::task_struct *p : waiters)
		if (int(kernel::task_cpu(p)) == cpu)
			kernel::wake_up_process(p);
}

} // namespace

void wfi()
{
	cpu_state *c = this_cpu_state();
	// Wakes on a pending interrupt even when masked, or on an IPI.
	std::unique_lock<std::mutex> lk(c->wfi_lock);
	auto pending = [c] { return line_up(*c) || c->ipi_pending.load(); };
	if (tl_task && tl_task->is_idle && nr_waiters.load()) {
		if (!c->wfi_cv.wait_for(lk, idle_poll_period, pending)) {
			lk.unlock();
			poke_waiters(c->id);
			return;
		}
	} else {
		c->wfi_cv.wait(lk, pending);
	}
	c->ipi_pending = false;
	lk.unlock();
	deliver_here();
}

void barrier::wait()
{
	unsigned gen;
	bool last;
	{
		std::lock_guard<std::recursive_mutex> g(big_lock);
		gen = gen_;
		last = ++arrived_ == count_;
		if (last) {
			arrived_ = 0;
			gen_++;
		}
	}
	if (last)
		notify();
	else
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

void hosted_wfe(void)
{
	static thread_local unsigned spins;
	__builtin_ia32_pause();
	if (++spins % 64 == 0)
		std::this_thread::yield();
}
void hosted_wfi(void) { board::wfi(); }

task_struct *get_current(void)
{
	board::sched_bring_up();
	if (board::tl_task)
		return board::tl_task->ts;
	// A plain host thread: a record of its own that is never switched.
	if (!board::tl_foreign) {
		auto *t = new board::task;
		auto *r = new board::record{};
		r->ctx = t;
		t->ts = &r->ts;
		t->cpu = &board::cpus[0];
		r->ts.on_cpu = 1;
		r->ts.prio = r->ts.static_prio = r->ts.normal_prio = 120;
		r->ts.mm_cid = -1;
		raw_spin_lock_init(&r->ts.pi_lock);
		board::fill_process_fields(&r->ts);
		board::add_board_record(&r->ts);
		board::tl_foreign = t;
		// Kept reachable: the thread may end before its record's last use.
		static std::vector<board::task *> &foreign = *new std::vector<board::task *>;
		std::lock_guard<std::recursive_mutex> g(board::big_lock);
		foreign.push_back(t);
	}
	return board::tl_foreign->ts;
}

// The simulated CPU passes from prev's thread to next's.
task_struct *__switch_to(task_struct *prev, thread_info *prev_ti, thread_info *next_ti)
{
	task_struct *next = reinterpret_cast<task_struct *>(next_ti);
	board::task *p = board::ctx_of(prev), *n = board::ctx_of(next);
	board::cpu_state *c = board::this_cpu_state();
	bool dying = __atomic_load_n(&prev->__state, __ATOMIC_RELAXED) == TASK_DEAD;
	if (board::switch_check_fn check = board::switch_check.load())
		check(prev, next);
	c->holder = n;
	{
		std::lock_guard<std::mutex> g(n->m);
		n->cpu = c;
		n->last = prev;
		n->go = true;
	}
	n->cv.notify_one();
	if (board::settle_waiters.load()) {
		std::lock_guard<std::recursive_mutex> g(board::big_lock);
		board::big_cv.notify_all();
	}
	if (dying)
		longjmp(p->exit_jb, 1);
	return board::wait_switched_in(p);
}

// The reschedule IPI: ends the target's wait for an interrupt.
void arch_smp_send_reschedule(int cpu)
{
	board::cpu_state &c = board::cpus[cpu];
	c.ipis++;
	c.ipi_pending = true;
	board::wake_wfi(c);
}

// A CPU found offline in its idle loop waits to come back, then starts
// its idle loop afresh.
void arch_cpu_idle_dead(void)
{
	board::task *t = board::tl_task;
	unsigned cpu = unsigned(t->cpu->id);
	board::cpu_state &c = board::cpus[cpu];
	// Powered off, the CPU runs no read-side section: RCU sees it idle.
	kernel::ct_idle_enter();
	{
		std::unique_lock<std::recursive_mutex> lk(board::big_lock);
		board::big_cv.wait(lk, [cpu, &c] { return cpumask_test_cpu(cpu, cpu_online_mask) || c.released.load(); });
	}
	// RCU's preparation for the CPU's return marks its record running; it
	// is idle until here.
	__atomic_store_n(&kernel::context_tracking[cpu].process_nesting, 0l, __ATOMIC_RELAXED);
	kernel::ct_idle_exit();
	t->idle_state = 0;
	if (c.released.exchange(false)) {
		board::secondary_start(int(cpu));
		t->idle_state = CPUHP_AP_ONLINE_IDLE;
	}
	longjmp(t->exit_jb, 1);
}

// The scheduler's reference on a dead task: the board frees the record
// when the task is joined.
// A created task's record goes after a grace period once its last RCU user
// drops it (the exit code's rule, kept here until that code lands).
void put_task_struct_rcu_user(task_struct *p)
{
	{
		std::unique_lock<std::mutex> g(board::records_lock);
		if (!board::board_records.count(p)) {
			g.unlock();
			if (refcount_dec_and_test(&p->rcu_users)) {
				{
					std::lock_guard<std::mutex> g2(board::records_lock);
					auto it = board::created.find(p);
					if (it != board::created.end()) {
						board::retired.push_back(it->second);
						board::created.erase(it);
					}
				}
				call_rcu(&p->rcu, [](callback_head *rhp) {
					put_task_struct(container_of(rhp, struct task_struct, rcu));
				});
			}
			board::notify();
			return;
		}
	}
	board::task *t = board::ctx_of(p);
	{
		std::lock_guard<std::recursive_mutex> g(board::big_lock);
		t->released = true;
	}
	board::notify();
}


unsigned long hosted_cp15_read(unsigned int reg) { return board::sysreg_read(reg); }
void hosted_cp15_write(unsigned int reg, unsigned long val) { board::sysreg_write(reg, u32(val)); }
u64 hosted_cp15_read64(unsigned int reg) { return board::sysreg_read64(reg); }
void hosted_cp15_write64(unsigned int reg, u64 val) { board::sysreg_write64(reg, val); }

} // namespace kernel
