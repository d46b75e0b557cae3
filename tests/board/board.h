// The hosted board: a simulated machine the kernel's hosted build runs on in
// tests. See tests/board/README.md for what each part models.
//
// Kernel-facing entry points (the hosted forms of CPU instructions, MMIO
// accessors and address translation) are declared in namespace kernel at the
// end of this file; everything a test drives is in namespace board.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Kernel headers are deliberately not included here: their attribute macros
// (__init, __section, ...) clash with the C++ library headers that tests and
// the board use. These are the same types as the kernel's.
namespace kernel {
struct task_struct;
}

namespace board {

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;
using s32 = std::int32_t;
using s64 = std::int64_t;
using phys_addr_t = std::uint64_t;

constexpr int max_cpus = 4;

// ---------------------------------------------------------------------------
// Physical RAM: up to four banks, each one host memory region.

struct ram_bank {
	phys_addr_t base;
	u64 size;
};

struct ram_layout {
	int nbanks;
	ram_bank banks[4];
};

// raspi2b: 1 GiB from physical 0.
constexpr ram_layout raspi2b_ram{1, {{0, 1ull << 30}}};
// LPAE: 256 MiB low memory and 512 MiB above 4 GiB.
constexpr ram_layout lpae_high_ram{2, {{0, 256ull << 20}, {0x100000000ull, 512ull << 20}}};

// Replaces the RAM with the given layout (contents zeroed).
void ram_setup(const ram_layout &layout);
void ram_release();
const ram_layout &ram_current();
// Host pointer for a physical address, or nullptr outside RAM. `len` bytes
// from there must lie in one bank.
void *phys_to_host(phys_addr_t pa, u64 len = 1);
// Physical address of a host pointer into RAM; false outside RAM.
bool host_to_phys(const volatile void *p, phys_addr_t *pa);
bool phys_is_ram(phys_addr_t pa, u64 len = 1);
// A bank outside every layout that lives as long as the process: machine
// set-up neither wipes nor unmaps it, so the kernel memory a test program
// boots once (tests/support) survives each test's own machine. Lookups above
// find it too; ram_current() does not list it. One only; set before use.
void ram_keep_bank(const ram_bank &bank);
const ram_bank &ram_kept_bank();

// ---------------------------------------------------------------------------
// CPUs, interrupt masking and delivery.
//
// A simulated CPU runs one context at a time: the test's main thread (which
// starts out as CPU 0), a board task, or the CPU's idle loop, which takes
// interrupts while nothing else runs there. Interrupts are delivered only to
// the running context and only where it has IRQs unmasked: when it unmasks
// (arch_local_irq_enable/restore), at board::poll(), after an MMIO or system
// register access, and when it resumes from a board wait.

// The register frame handed to the interrupt entry (same layout as the ARM
// exception frame: r0-r15, cpsr, orig_r0).
struct regs {
	unsigned long uregs[18];
};
constexpr int reg_pc = 15;
constexpr int reg_cpsr = 16;

constexpr unsigned long psr_i_bit = 0x80;
constexpr unsigned long psr_f_bit = 0x40;
constexpr unsigned long svc_mode = 0x13;

struct config {
	int ncpus = 4;
	ram_layout ram = raspi2b_ram;
	u64 counter_hz = 54000000;     // architected counter frequency
	u32 midr = 0x410fd083;         // main ID register (Cortex-A72)
	u32 mpidr_base = 0x80000000;   // MPIDR of CPU n is mpidr_base | n
	// CPUs 1 to ncpus-1 start offline and present, waiting until the
	// kernel's secondary start (the hosted __cpu_up) releases them; each
	// then runs the secondary entry on itself: notify_cpu_starting, online,
	// its idle loop entered with the hot-plug state "ap:online-idle".
	bool secondary_wait = false;
};

// Brings up a fresh machine: RAM, `ncpus` CPUs with IRQs unmasked, virtual
// time 0, no devices, no interrupt entry. Must be called from the main
// thread with no board tasks alive. Tests that only need irqflags and CPU
// identity can skip it: CPU 0 exists on the main thread from the start.
void init(const config &cfg = config());
// Stops the CPUs' idle loops and removes all devices and RAM.
void shutdown();

// RAII form for a test fixture.
struct machine {
	explicit machine(const config &cfg = config()) { init(cfg); }
	~machine() { shutdown(); }
	machine(const machine &) = delete;
	machine &operator=(const machine &) = delete;
};

int ncpus();
int this_cpu();
// IRQ state of the calling context.
bool irqs_masked();
// Number of interrupt entries taken so far on `cpu`.
u64 irq_entries(int cpu);
// Nesting depth of interrupt entry on the calling CPU (0 outside handlers).
int in_irq();

// The interrupt entry: called on the interrupted CPU with IRQs masked and a
// register frame. Defaults to the root controller's dispatcher (below); the
// interrupt core installs its own root entry here.
using irq_entry_fn = void (*)(regs *);
void set_irq_entry(irq_entry_fn fn);

// Drive the CPU's IRQ input. Interrupt controller models call this; the
// level stays until they drop it.
void cpu_set_irq_line(int cpu, bool level);
bool cpu_irq_line(int cpu);

// An explicit delivery point: takes pending interrupts if unmasked.
void poll();

// Test-level interrupt handlers, called by the built-in dispatchers of the
// controller models (until the kernel's interrupt core is installed as the
// entry). `hwirq` is the controller's own interrupt number.
using irq_handler = std::function<void(unsigned hwirq)>;
void set_irq_handler(unsigned hwirq, irq_handler h);
void clear_irq_handlers();
// Runs the handler for `hwirq`; false when none is registered.
bool run_irq_handler(unsigned hwirq);

// The root controller's dispatcher used when no entry is installed.
void set_root_dispatch(std::function<void(regs *)> fn);

// ---------------------------------------------------------------------------
// Board tasks: a function run as a kernel task on a CPU. Every context is
// a kernel task scheduled by the kernel's scheduler: the main thread (task
// "main" on CPU 0, from the first use of the board), each board task
// (pinned to its CPU) and each CPU's idle task running the idle loop. A
// task's host thread runs only while the task is on its CPU.

struct task;

task *task_start(int cpu, std::function<void()> fn, const char *name = nullptr);
// Waits for the task to finish (sleeping, so the caller's CPU runs other
// tasks meanwhile) and frees it.
void task_join(task *t);
// Runs `fn` on `cpu` and waits for it.
void run_on(int cpu, std::function<void()> fn);
// A task that lives as long as the program (the services a kernel thread
// stands for): never joined, and machine set-up and shutdown leave it
// alone. Start it on CPU 0, the one CPU every machine has.
task *daemon_start(int cpu, std::function<void()> fn, const char *name = nullptr);
// Ends the CPU's wait for an interrupt, as an IPI would, without counting
// one: its idle loop goes round once.
void kick(int cpu);
// The calling context (the main thread has one too).
task *current_task();
int task_cpu(const task *t);
const char *task_name(const task *t);
kernel::task_struct *task_record(const task *t);
// Reschedule IPIs sent to `cpu` since the machine came up.
u64 ipis_sent(int cpu);
// Call-function IPIs sent to `cpu` (single and mask forms): taken as an
// interrupt there, which runs the kernel's call queue; the irq-work IPI
// runs its irq_work lists (ipi.cpp).
u64 call_ipis_sent(int cpu);
// Called at every context switch, on the switching CPU under its run-queue
// lock, just before the CPU passes from prev to next (null: none).
using switch_check_fn = void (*)(kernel::task_struct *prev, kernel::task_struct *next);
void set_switch_check(switch_check_fn fn);

// Waits until `pred` holds. A caller with IRQs unmasked sleeps in the
// scheduler meanwhile, so its CPU runs other tasks; a masked one keeps its
// CPU (so it must not wait for a task on its own CPU). `pred` runs under the board lock and must not
// touch device models. Call board::notify() after changing what it reads
// outside interrupt handlers (tasks, barriers and interrupt entries notify
// by themselves).
void wait_until(const std::function<bool()> &pred);
void notify();

// Wait for interrupt: returns once the CPU's IRQ input is asserted (taking
// the interrupt first if unmasked). The CPU stays with the caller.
void wfi();

// A barrier for `n` contexts; waiting gives up the CPU.
class barrier {
public:
	explicit barrier(int n) : count_(n) {}
	void wait();

private:
	int count_;
	int arrived_ = 0;
	unsigned gen_ = 0;
};

// ---------------------------------------------------------------------------
// System registers (CP15), as reached through the kernel's hosted mrc/mcr.
// Unmodelled registers are plain per-CPU storage.

constexpr unsigned cp15(unsigned opc1, unsigned crn, unsigned crm, unsigned opc2)
{
	return opc1 << 12 | crn << 8 | crm << 4 | opc2;
}
constexpr unsigned cp15_64(unsigned opc1, unsigned crm) { return opc1 << 4 | crm; }

constexpr unsigned MIDR = cp15(0, 0, 0, 0);
constexpr unsigned MPIDR = cp15(0, 0, 0, 5);
constexpr unsigned TPIDRURW = cp15(0, 13, 0, 2);
constexpr unsigned TPIDRURO = cp15(0, 13, 0, 3);
constexpr unsigned TPIDRPRW = cp15(0, 13, 0, 4);
constexpr unsigned CNTFRQ = cp15(0, 14, 0, 0);
constexpr unsigned CNTKCTL = cp15(0, 14, 1, 0);
constexpr unsigned CNTP_TVAL = cp15(0, 14, 2, 0);
constexpr unsigned CNTP_CTL = cp15(0, 14, 2, 1);
constexpr unsigned CNTV_TVAL = cp15(0, 14, 3, 0);
constexpr unsigned CNTV_CTL = cp15(0, 14, 3, 1);
constexpr unsigned CNTPCT = cp15_64(0, 14);
constexpr unsigned CNTVCT = cp15_64(1, 14);
constexpr unsigned CNTP_CVAL = cp15_64(2, 14);
constexpr unsigned CNTV_CVAL = cp15_64(3, 14);
constexpr unsigned CNTVOFF = cp15_64(4, 14);

u32 sysreg_read(unsigned reg);
void sysreg_write(unsigned reg, u32 val);
u64 sysreg_read64(unsigned reg);
void sysreg_write64(unsigned reg, u64 val);

// ---------------------------------------------------------------------------
// Cache, TLB and branch-predictor maintenance the kernel's hosted forms did,
// per CPU in order. `op` is a kernel::hosted_mm_op (asm/hosted_board.h);
// `arg` the address (with the ASID in bits 7:0 where the operation takes
// one), the ASID, or 0. Past 2^20 records a CPU keeps the newest half.
struct maint_record {
	unsigned op;
	u32 arg;
};
std::vector<maint_record> maint_ops(int cpu);
void maint_clear();

// ---------------------------------------------------------------------------
// Virtual time.

u64 clock_ns();
// Moves time forward, stopping at every timer event on the way so that each
// fires at its own time: the calling CPU takes its interrupts there (if
// unmasked) and idle CPUs take theirs before time moves on. CPUs running
// other contexts see theirs at their next delivery point.
void advance_ns(u64 ns);
// Free-running mode: time follows the host's monotonic clock from now on.
void set_free_running(bool on);
// Lets idle CPUs take interrupts pending now.
void settle();

u64 counter_hz();
u64 counter_read();          // the physical count
u64 counter_to_ns(u64 count);  // first ns at which the count is reached

// Architected timers per CPU: physical and virtual, each an interrupt source.
// In the order of the BCM2836 local controller's timer source bits.
enum class arch_timer { phys_secure, phys, hyp, virt };
using timer_sink = std::function<void(int cpu, arch_timer which, bool level)>;
// Where the timers' outputs go (set by the interrupt controller model).
void set_timer_sink(timer_sink sink);

// ---------------------------------------------------------------------------
// Device register models at physical addresses.

struct mmio_ops {
	// `size` is 1, 2, 4 or 8; `off` is relative to the region's base.
	std::function<u64(u64 off, unsigned size)> read;
	std::function<void(u64 off, u64 val, unsigned size)> write;
};

// Attaches a region; false if it overlaps another. A region may cover RAM
// (raspi2b's peripherals lie inside its 1 GiB): accesses there reach the
// device.
bool mmio_add(phys_addr_t base, u64 size, mmio_ops ops, const char *name);
void mmio_remove(phys_addr_t base);
void mmio_clear();
// Physical accesses (what the kernel's accessors end up in). An access to
// no device aborts the test program, as a bus error would stop the target.
u64 mmio_read(phys_addr_t pa, unsigned size);
void mmio_write(phys_addr_t pa, u64 val, unsigned size);
inline u32 mmio_read32(phys_addr_t pa) { return u32(mmio_read(pa, 4)); }
inline void mmio_write32(phys_addr_t pa, u32 v) { mmio_write(pa, v, 4); }

// The kernel window (the module area and persistent kmaps, and from
// 0xd0800000 up to the fixmap's end) is reserved in the test process at
// start-up (false if that failed): kernel entries written there map the
// same RAM page at its kernel address, or make the page a fixed device
// mapping. kernel_alias does it for one page.
bool kernel_window_reserved();
void kernel_alias(u32 va, phys_addr_t pa, bool present, bool writable);

// Hosted ioremap: cookies are addresses in a reserved, inaccessible host
// window, so a driver that dereferences one directly crashes at once.
void *ioremap(phys_addr_t pa, u64 size);
void iounmap(volatile void *cookie);
// Makes the fixed virtual range [va, va + size) stand for device memory at
// `pa` for the accessors (the fixmap slots of the early console and early
// ioremap); size 0 removes what overlaps `va`. Like cookies, these
// addresses are never dereferenced.
void iomap_fixed(u32 va, phys_addr_t pa, u32 size);
// The physical address behind a cookie or fixed mapping; false if neither.
bool iomem_to_phys(const volatile void *cookie, phys_addr_t *pa);

// ---------------------------------------------------------------------------
// User address space for user-copy tests. User addresses are plain numbers
// below user_top; the board never dereferences them.

constexpr u32 user_top = 0xbf000000;
enum class uprot { none, read, read_write };

// Maps [uaddr, uaddr + len) (page-aligned) with the protection; `none`
// leaves the pages absent. New pages read as zero.
void user_map(u32 uaddr, u32 len, uprot prot);
void user_unmap(u32 uaddr, u32 len);
void user_reset();
// Called on a faulting access with the exact faulting address; returning
// true means it fixed the fault (mapped the page) and the access retries.
using user_fault_hook = std::function<bool(u32 addr, bool write)>;
void set_user_fault_hook(user_fault_hook hook);
// Copies until the first faulting byte; returns the bytes not copied.
u32 user_copy_from(void *dst, u32 usrc, u32 n);
u32 user_copy_to(u32 udst, const void *src, u32 n);
u32 user_clear(u32 udst, u32 n);
// Test-side access that does not fault and does not call the hook.
bool user_peek(u32 uaddr, void *dst, u32 n);
bool user_poke(u32 uaddr, const void *src, u32 n);

} // namespace board

// ---------------------------------------------------------------------------
// Kernel-facing entry points implemented by the board. The kernel's hosted
// headers declare them (names in parentheses so that function-like macros
// of the same names never expand here).

namespace kernel {
struct pt_regs;
// The interrupt core's root entry: the board's interrupt exception calls it
// (with a frame of the same layout as board::regs) instead of the entry set
// with board::set_irq_entry; null goes back to that one.
void hosted_set_irq_entry(void (*entry)(struct pt_regs *regs));
// The interrupt mask (asm/irqflags.h: flags bit 7 set means IRQs masked)
// and the CPU number (morva/smp.h) are inline over the board's CPU records
// (asm/hosted_board.h).
// The wfi instruction.
void hosted_wfi(void);

// System registers: reg encodings as board::cp15 / board::cp15_64.
unsigned long hosted_cp15_read(unsigned int reg);
void hosted_cp15_write(unsigned int reg, unsigned long val);
board::u64 hosted_cp15_read64(unsigned int reg);
void hosted_cp15_write64(unsigned int reg, board::u64 val);

// Linear map of RAM (__pa/__va); hosted_host_to_phys is false outside RAM.
bool hosted_host_to_phys(const volatile void *va, board::phys_addr_t *pa);
// A kernel-window entry was written (board::kernel_alias).
void hosted_kernel_alias(unsigned long va, board::phys_addr_t pa, bool present, bool writable);
board::phys_addr_t hosted_virt_to_phys(const volatile void *va);
void *hosted_phys_to_virt(board::phys_addr_t pa);

// MMIO.
void *hosted_ioremap(board::phys_addr_t pa, std::size_t size);
void hosted_iounmap(volatile void *addr);
// Fixmap slots: accesses in [va, va + size) reach physical `pa` onwards.
void hosted_iomap_fixed(unsigned long va, board::phys_addr_t pa, std::size_t size);
board::u8 hosted_readb(const volatile void *addr);
board::u16 hosted_readw(const volatile void *addr);
board::u32 hosted_readl(const volatile void *addr);
board::u64 hosted_readq(const volatile void *addr);
void hosted_writeb(board::u8 val, volatile void *addr);
void hosted_writew(board::u16 val, volatile void *addr);
void hosted_writel(board::u32 val, volatile void *addr);
void hosted_writeq(board::u64 val, volatile void *addr);

// User memory: return the number of bytes not copied.
unsigned long hosted_copy_from_user(void *to, const void *from, unsigned long n);
unsigned long hosted_copy_to_user(void *to, const void *from, unsigned long n);
unsigned long hosted_clear_user(void *to, unsigned long n);
} // namespace kernel

#include "board/models.h"
