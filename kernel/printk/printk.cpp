// Log record creation, the console list and lock, and console output.
#define pr_fmt(fmt) "printk: " fmt
// Stores printk messages in a ring buffer and prints them on the registered consoles. vprintk_emit
// stores a record, then either takes the console lock and prints at once or queues irq work that
// does so later; the printing itself happens in console_unlock, which flushes the consoles, each
// from its own sequence number onward. console_sem covers output and the shared print buffers,
// console_mutex the console list, and the mutex is taken first where both are needed. Printers
// walk the list under a small reader-count scheme, and console_srcu_synchronize lets code that
// removed or disabled a console wait for them.
#define MODULE_PARAM_PREFIX "printk."
#include "internal.h"
#include "morva/console.h"
#include "morva/panic.h"
#include "morva/init.h"
#include "morva/string.h"
#include "morva/sprintf.h"
#include "morva/errno.h"
#include "morva/memblock.h"
#include "morva/cmdline.h"
#include "morva/moduleparam.h"
#include "morva/percpu.h"
#include "morva/preempt.h"
#include "morva/sched.h"
#include "morva/sched_clock.h"
#include "morva/start_kernel.h"
#include "morva/jiffies.h"
#include "morva/delay.h"
#include "morva/wait.h"
#include "morva/ratelimit.h"
#include "morva/irq_work.h"
#include "morva/cpuhotplug.h"
#ifndef MORVA_HOSTED
#include "asm/sections.h"
#endif
#include "asm/irqflags.h"

KERNEL_BEGIN

int console_printk[4] = {CONSOLE_LOGLEVEL_DEFAULT, MESSAGE_LOGLEVEL_DEFAULT, CONSOLE_LOGLEVEL_MIN,
			 CONSOLE_LOGLEVEL_DEFAULT};
int suppress_printk;
bool ignore_loglevel;
bool printk_time = true;
int printk_delay_msec;
int boot_delay;
bool printk_console_no_auto_verbose;
bool legacy_allow_panic_sync;
bool panic_triggering_all_cpu_backtrace;
// Position of the syslog reader; no reader consumes records yet.
u64 syslog_seq;

// The static log buffer: 128 KiB of text, 4096 descriptors.
#define PRB_STATIC_TEXT_BITS 17
#define PRB_STATIC_DESC_BITS 12

namespace {

constexpr u32 static_descs = 1u << PRB_STATIC_DESC_BITS;

struct static_desc_array {
	prb_descriptor d[static_descs];
};
struct static_info_array {
	printk_info i[static_descs];
};

// The same initial state prb_init gives, built at compile time so that the
// buffer works from the first instruction.
constexpr static_desc_array make_static_descs()
{
	// The other descriptors stay zeroed. The last one carries the id that head and tail of
	// printk_rb_static start from, is marked reusable and has no text, so the ring is valid while
	// empty.
	static_desc_array a{};
	a.d[static_descs - 1].state_word = PRB_DESC_SV(PRB_DESC0_ID(PRB_STATIC_DESC_BITS), desc_reusable);
	a.d[static_descs - 1].text_block = {PRB_FAILED_LPOS, PRB_FAILED_LPOS};
	return a;
}
constexpr static_info_array make_static_infos()
{
	static_info_array a{};
	// Unsigned wrap-around: this value plus 4096, the descriptor count, is 0, the sequence number
	// of the first record.
	a.i[0].seq = -(u64)static_descs;
	return a;
}

char __log_buf[1u << PRB_STATIC_TEXT_BITS] __aligned(4);
constinit static_desc_array static_descs_arr = make_static_descs();
constinit static_info_array static_infos_arr = make_static_infos();

u32 log_buf_len = 1u << PRB_STATIC_TEXT_BITS;
char *log_buf = __log_buf;

// Recursion guards: per CPU and context once per-CPU data is ready, the
// early globals before.
DEFINE_PER_CPU(u8, printk_count);
DEFINE_PER_CPU(u8, printk_count_nmi);
u8 printk_count_early;
u8 printk_count_nmi_early;
// Nesting of printk-safe and printk-deferred sections on this CPU.
DEFINE_PER_CPU(int, printk_context);
int printk_cpu_sync_owner = -1;
unsigned int printk_cpu_sync_nested;
bool __printk_percpu_data_ready __ro_after_init;
unsigned long long loops_per_msec;

// State of the console lock's holder.
int console_locked __guarded_by(console_sem);
int console_may_schedule __guarded_by(console_sem);
raw_spinlock_t console_owner_lock = __RAW_SPIN_LOCK_UNLOCKED(console_owner_lock);
// Owner of the console output: CPU number + 1, 0 for none (there are no
// tasks yet, and one CPU prints at a time).
int console_owner __guarded_by(console_owner_lock);
// Set by a CPU spinning for a hand-over of the console lock; read by the
// owner with atomics under console_owner_lock, cleared by it without.
bool console_waiter;

struct console_cmdline console_cmdline[MAX_CMDLINECONSOLES];
struct console_cmdline *cmdline_entry(int i) { return &console_cmdline[i]; }

// One buffer pair for all consoles: two printers at once would overwrite each other's text, so it
// belongs to the console lock's holder.
printk_buffers printk_shared_pbufs __guarded_by(console_sem);

} // namespace

// Protects the console list and registration. Where both are held, this one comes before
// console_sem: register_console holds it while get_init_console_seq takes the console lock.
struct semaphore console_mutex = __SEMAPHORE_INITIALIZER(console_mutex, 1);

struct printk_ringbuffer printk_rb_static = {
	{PRB_STATIC_DESC_BITS, static_descs_arr.d, static_infos_arr.i, PRB_DESC0_ID(PRB_STATIC_DESC_BITS),
	 PRB_DESC0_ID(PRB_STATIC_DESC_BITS), 0},
	{PRB_STATIC_TEXT_BITS, __log_buf, PRB_BLK0_LPOS(PRB_STATIC_TEXT_BITS), PRB_BLK0_LPOS(PRB_STATIC_TEXT_BITS)},
	0,
};
struct printk_ringbuffer *prb = &printk_rb_static;

struct list_head console_list = {&console_list, &console_list};
struct semaphore console_sem = __SEMAPHORE_INITIALIZER(console_sem, 1);
int preferred_console = -1;
bool console_set_on_cmdline;
int keep_bootcon;
bool console_suspend_enabled = true;
int console_msg_format;
bool have_legacy_console;
bool have_nbcon_console;
bool have_boot_console;

void printk_msleep(unsigned int ms)
{
	if (!scheduler_running || !service_linked(schedule_timeout)) {
		mdelay(ms);
		return;
	}
	// One jiffy extra, because the current one is already partly over; the loop sleeps again for
	// the rest when schedule_timeout returns early.
	long timeout = (long)printk_msecs_to_jiffies(ms) + 1;
	while (timeout) {
		__set_current_state(TASK_UNINTERRUPTIBLE);
		timeout = schedule_timeout(timeout);
	}
}

char *log_buf_addr_get(void) { return log_buf; }
u32 log_buf_len_get(void) { return log_buf_len; }
bool printk_percpu_data_ready(void) { return __printk_percpu_data_ready; }

// ---------------------------------------------------------------------------
// Boot-time resizing of the log buffer.

namespace {

constexpr u32 PRB_AVGBITS = 5;    // one descriptor per 32 bytes of text
constexpr u64 LOG_BUF_LEN_MAX = 1ULL << 31;
constexpr int LOG_CPU_MAX_BUF_SHIFT = 12;
// Possible CPUs of this system.
constexpr int printk_possible_cpus = NR_CPUS;

unsigned long new_log_buf_len;
struct printk_ringbuffer printk_rb_dynamic;
char setup_text_buf[PRINTKRB_RECORD_MAX];

void log_buf_len_update(u64 size)
{
	if (size > LOG_BUF_LEN_MAX) {
		size = LOG_BUF_LEN_MAX;
		pr_err("log_buf over 2G is not supported.\n");
	}
	// The ring needs a power of two, so the size is rounded up: 200000 becomes 262144. A request
	// no larger than the current buffer is ignored, so the log does not shrink.
	if (size) {
		u64 p = 1;
		while (p < size)
			p <<= 1;
		size = p;
	}
	if (size > log_buf_len)
		new_log_buf_len = (unsigned long)size;
}

int log_buf_len_setup(char *str)
{
	if (!str)
		return -EINVAL;
	log_buf_len_update(memparse(str, &str));
	return 0;
}

void log_buf_add_cpu(void)
{
	if (printk_possible_cpus <= 1)
		return;
	// 4096 bytes for each CPU beyond the first. 17 CPUs give 65536, exactly half of the 128 KiB
	// default, and change nothing; 18 give 69632, a request of 200704 bytes that
	// log_buf_len_update rounds up to 262144.
	unsigned int cpu_extra = (unsigned int)(printk_possible_cpus - 1) << LOG_CPU_MAX_BUF_SHIFT;
	// Only worth it above half the default size.
	if (cpu_extra <= (1u << PRB_STATIC_TEXT_BITS) / 2)
		return;
	pr_info("log_buf_len individual max cpu contribution: %d bytes\n", 1 << LOG_CPU_MAX_BUF_SHIFT);
	pr_info("log_buf_len total cpu_extra contributions: %d bytes\n", cpu_extra);
	pr_info("log_buf_len min size: %d bytes\n", 1 << PRB_STATIC_TEXT_BITS);
	log_buf_len_update(cpu_extra + (1u << PRB_STATIC_TEXT_BITS));
}

unsigned int ilog2_u32(u64 v)
{
	unsigned int r = 0;
	while (v >>= 1)
		r++;
	return r;
}

// Copies one record into rb; returns the text space it took there.
unsigned int add_to_rb(struct printk_ringbuffer *rb, struct prb_record *r)
{
	prb_reservation e;
	prb_record dest_r;
	prb_rec_init_wr(&dest_r, r->info->text_len);
	if (!prb_reserve(&e, rb, &dest_r))
		return 0;
	memcpy(&dest_r.text_buf[0], &r->text_buf[0], r->info->text_len);
	dest_r.info->text_len = r->info->text_len;
	dest_r.info->facility = r->info->facility;
	dest_r.info->level = r->info->level;
	dest_r.info->flags = r->info->flags;
	dest_r.info->ts_nsec = r->info->ts_nsec;
	dest_r.info->caller_id = r->info->caller_id;
	memcpy(&dest_r.info->dev_info, &r->info->dev_info, sizeof(dest_r.info->dev_info));
	prb_final_commit(&e);
	return prb_record_text_space(&e);
}

} // namespace

// Made for two calls. The early one can only act on a size given with log_buf_len=; the later one
// also marks per-CPU data as ready and, with no such request, considers the CPU-based size. A
// failed allocation frees what was taken before it and leaves the static ring in use.
void setup_log_buf(int early)
{
	if (!early)
		__printk_percpu_data_ready = true;
	if (log_buf != __log_buf)
		return;
	if (!early && !new_log_buf_len)
		log_buf_add_cpu();
	if (!new_log_buf_len)
		return;

	unsigned long new_len = new_log_buf_len;
	// One descriptor for 32 bytes: a 1 MiB buffer gets 32768. Both sizes are powers of two, as
	// prb_init takes them as bit numbers.
	unsigned int new_descs_count = (unsigned int)(new_len >> PRB_AVGBITS);
	if (new_descs_count == 0) {
		pr_err("new_log_buf_len: %lu too small\n", new_len);
		new_log_buf_len = 0;
		return;
	}
	char *new_log_buf = (char *)memblock_alloc(new_len, 4);
	if (!new_log_buf) {
		pr_err("log_buf_len: %lu text bytes not available\n", new_len);
		new_log_buf_len = 0;
		return;
	}
	size_t new_descs_size = new_descs_count * sizeof(prb_descriptor);
	auto *new_descs = (prb_descriptor *)memblock_alloc(new_descs_size, 4);
	if (!new_descs) {
		pr_err("log_buf_len: %zu desc bytes not available\n", new_descs_size);
		memblock_free(new_log_buf, new_len);
		new_log_buf_len = 0;
		return;
	}
	size_t new_infos_size = new_descs_count * sizeof(printk_info);
	auto *new_infos = (printk_info *)memblock_alloc(new_infos_size, 4);
	if (!new_infos) {
		pr_err("log_buf_len: %zu info bytes not available\n", new_infos_size);
		memblock_free(new_descs, new_descs_size);
		memblock_free(new_log_buf, new_len);
		new_log_buf_len = 0;
		return;
	}

	printk_info info;
	prb_record r;
	prb_rec_init_rd(&r, &info, &setup_text_buf[0], sizeof(setup_text_buf));
	prb_init(&printk_rb_dynamic, new_log_buf, ilog2_u32(new_len), new_descs, ilog2_u32(new_descs_count), new_infos);

	unsigned int free = 1u << PRB_STATIC_TEXT_BITS;
	u64 seq = 0;
	{
		// With interrupts masked, no ordinary handler on this CPU can add a record to the static
		// ring in mid-copy. prb is switched last, after the copy, so writers and readers move to a
		// ring that already holds the old log.
		irq_guard irqs;
		log_buf_len = (u32)new_len;
		log_buf = new_log_buf;
		new_log_buf_len = 0;
		// Taking the next number from the record read, not from seq, steps over records that are
		// gone.
		for (; prb_read_valid(&printk_rb_static, seq, &r); seq = r.info->seq + 1) {
			unsigned int text_size = add_to_rb(&printk_rb_dynamic, &r);
			free = text_size > free ? 0 : free - text_size;
		}
		prb = &printk_rb_dynamic;
	}
	// Records that arrived while the copy ran with IRQs masked elsewhere.
	for (; prb_read_valid(&printk_rb_static, seq, &r); seq = r.info->seq + 1) {
		unsigned int text_size = add_to_rb(&printk_rb_dynamic, &r);
		free = text_size > free ? 0 : free - text_size;
	}
	if (seq != prb_next_seq(&printk_rb_static))
		pr_err("dropped %llu messages\n", (unsigned long long)(prb_next_seq(&printk_rb_static) - seq));
	pr_info("log_buf_len: %u bytes\n", (unsigned int)log_buf_len);
	pr_info("early log buf free: %u(%u%%)\n", free, (free * 100) / (1u << PRB_STATIC_TEXT_BITS));
}

// ---------------------------------------------------------------------------
// Contexts that defer console output.

void __printk_safe_enter(void)
{
	irq_guard irqs;
	__this_cpu_inc(printk_context);
}

void __printk_safe_exit(void)
{
	irq_guard irqs;
	__this_cpu_dec(printk_context);
}

void __printk_deferred_enter(void) { __printk_safe_enter(); }
void __printk_deferred_exit(void) { __printk_safe_exit(); }

namespace {

// A printk-safe section with IRQs masked around it.
struct printk_safe_irqsave_policy {
	using lock_type = void;
	using state = unsigned long;
	static state lock(void *)
	{
		// Interrupts go off before the count rises and come back after it falls, so both changes
		// hit the same CPU and no ordinary handler runs inside the section.
		unsigned long flags = arch_local_irq_save();
		__this_cpu_inc(printk_context);
		return flags;
	}
	static void unlock(void *, state flags)
	{
		__this_cpu_dec(printk_context);
		arch_local_irq_restore(flags);
	}
};
using printk_safe_irqsave = guard<printk_safe_irqsave_policy>;

} // namespace

bool is_printk_cpu_sync_owner(void)
{
	return __atomic_load_n(&printk_cpu_sync_owner, __ATOMIC_RELAXED) == printk_this_cpu();
}

bool is_printk_legacy_deferred(void)
{
	// In each of these cases the CPU may have interrupted, or be inside, code that holds locks the
	// console path needs; printing directly could then deadlock.
	return this_cpu_read(printk_context) || in_nmi() || is_printk_cpu_sync_owner();
}

int __printk_cpu_sync_try_get(void)
{
	int cpu = printk_this_cpu();
	int old = -1;
	// On failure the exchange leaves the present owner in old: this CPU again means a nested
	// acquisition, another CPU means returning 0. Waiting is left to __printk_cpu_sync_wait, which
	// itself acquires nothing.
	if (__atomic_compare_exchange_n(&printk_cpu_sync_owner, &old, cpu, false, __ATOMIC_ACQUIRE,
					__ATOMIC_RELAXED))
		return 1;
	if (old == cpu) {
		__atomic_fetch_add(&printk_cpu_sync_nested, 1u, __ATOMIC_RELAXED);
		return 1;
	}
	return 0;
}

void __printk_cpu_sync_wait(void)
{
	while (__atomic_load_n(&printk_cpu_sync_owner, __ATOMIC_RELAXED) != -1)
		__lock_wfe();
}

void __printk_cpu_sync_put(void)
{
	// Three acquisitions leave the nested count at 2, so the first two puts only lower it and the
	// third gives up ownership.
	if (__atomic_load_n(&printk_cpu_sync_nested, __ATOMIC_RELAXED)) {
		__atomic_fetch_sub(&printk_cpu_sync_nested, 1u, __ATOMIC_RELAXED);
		return;
	}
	__atomic_store_n(&printk_cpu_sync_owner, -1, __ATOMIC_RELEASE);
	__lock_dsb_sev();
}

// Readers of the log sleep here (the kmsg device and syslog).
DECLARE_WAIT_QUEUE_HEAD(log_wait);

namespace {

constexpr int PRINTK_PENDING_WAKEUP = 0x01;
constexpr int PRINTK_PENDING_OUTPUT = 0x02;

DEFINE_PER_CPU(int, printk_pending);

void wake_up_klogd_work_func(struct irq_work *irq_work)
{
	int pending;
	{
		irq_guard irqs;
		// The exchange takes the bits and clears them in one step, so a request that comes after
		// it queues new work instead of being lost.
		pending = __this_cpu_xchg(printk_pending, 0);
	}
	if (pending & PRINTK_PENDING_OUTPUT) {
		// Printing is done by console_unlock. If the lock is busy, its holder looks for new
		// records after releasing it, so nothing needs to be repeated here.
		if (console_trylock())
			console_unlock();
	}
	if (pending & PRINTK_PENDING_WAKEUP)
		wake_up_interruptible(&log_wait);
}

DEFINE_PER_CPU(struct irq_work, wake_up_klogd_work) = IRQ_WORK_INIT_LAZY(wake_up_klogd_work_func);

void __wake_up_klogd(int val)
{
	if (!printk_percpu_data_ready())
		return;
	// Full barrier before the sleeper check (inside wq_has_sleeper), paired
	// with the one a reader takes between queueing itself and checking for
	// records: either it sees the new record or this CPU sees the reader.
	irq_guard irqs;
	// Without a sleeping reader there is no one to wake, but pending output needs the work
	// regardless. The bits are set before queueing, because the work may run at once.
	if (wq_has_sleeper(&log_wait) || (val & PRINTK_PENDING_OUTPUT)) {
		__this_cpu_or(printk_pending, val);
		if (service_linked(irq_work_queue))
			irq_work_queue(this_cpu_ptr(&wake_up_klogd_work));
	}
}

} // namespace

void wake_up_klogd(void) { __wake_up_klogd(PRINTK_PENDING_WAKEUP); }

void defer_console_output(void) { __wake_up_klogd(PRINTK_PENDING_WAKEUP | PRINTK_PENDING_OUTPUT); }

void printk_trigger_flush(void) { defer_console_output(); }

void printk_get_console_flush_type(struct console_flush_type *ft)
{
	memset(ft, 0, sizeof(*ft));
	// Only legacy and boot consoles exist: no printer threads, no atomic
	// console writers.
	if (have_legacy_console || have_boot_console) {
		// The panic CPU does not offload, so its output does not depend on irq work still running.
		// In a deferred context it gets no flag at all, and the records wait for
		// console_flush_on_panic.
		if (panic_on_this_cpu()) {
			if (!is_printk_legacy_deferred())
				ft->legacy_direct = true;
		} else if (is_printk_legacy_deferred()) {
			ft->legacy_offload = true;
		} else {
			ft->legacy_direct = true;
		}
	}
}

// ---------------------------------------------------------------------------
// Storing records.

char printk_get_level(const char *s)
{
	// Returns the character and not its value, so level '0' stays apart from 0 for no header. A
	// lone SOH before the terminator is no header.
	if (s[0] == KERN_SOH_ASCII && s[1]) {
		switch (s[1]) {
		case '0' ... '7':
		case 'c':
			return s[1];
		}
	}
	return 0;
}

const char *printk_skip_level(const char *s)
{
	if (printk_get_level(s))
		return s + 2;
	return s;
}

const char *printk_skip_headers(const char *s)
{
	while (printk_get_level(s))
		s = printk_skip_level(s);
	return s;
}

u16 printk_parse_prefix(const char *text, int *level, u8 *flags)
{
	u16 prefix_len = 0;
	while (*text) {
		// The first level wins, because *level is then no longer LOGLEVEL_DEFAULT, and a level
		// passed in explicitly wins over the text. Headers '4', 'c', '6' in a row give level 4,
		// LOG_CONT and a length of 6.
		char kern_level = printk_get_level(text);
		if (!kern_level)
			break;
		if (kern_level == 'c') {
			if (flags)
				*flags |= LOG_CONT;
		} else if (level && *level == LOGLEVEL_DEFAULT) {
			*level = kern_level - '0';
		}
		prefix_len += 2;
		text += 2;
	}
	return prefix_len;
}

namespace {

// Formats into the reserved space and returns the length actually kept. SOH '6' "up\n" is 5
// characters: the newline becomes LOG_NEWLINE, the 2-byte header is moved away, and "up" with
// length 2 remains. The length, not a terminator, marks the end.
u16 printk_sprint(char *text, u16 size, int facility, u8 *flags, const char *fmt, va_list args)
{
	u16 text_len = (u16)vscnprintf(text, size, fmt, args);
	if (text_len && text[text_len - 1] == '\n') {
		text_len--;
		*flags |= LOG_NEWLINE;
	}
	if (facility == 0) {
		u16 prefix_len = printk_parse_prefix(text, nullptr, nullptr);
		if (prefix_len) {
			text_len -= prefix_len;
			memmove(text, text + prefix_len, text_len);
		}
	}
	return text_len;
}

u64 printk_clock(void) { return sched_clock(); }

// Outside task context the CPU (with the top bit set), else the task.
u32 printk_caller_id(void)
{
	if (in_task())
		return (u32)current->pid;
	return 0x80000000u + (u32)printk_this_cpu();
}

// This CPU's recursion counter for the running context.
u8 *printk_recursion_counter(void)
{
	if (!printk_percpu_data_ready())
		return in_nmi() ? &printk_count_nmi_early : &printk_count_early;
	return in_nmi() ? this_cpu_ptr(&printk_count_nmi) : this_cpu_ptr(&printk_count);
}

const char trunc_msg[] = "<truncated>";

} // namespace

// Stores one message and returns the length of the text stored, 0 if it could not be stored. A
// continuation goes onto the caller's open last record if there is one, anything else into a new
// record; if that does not fit, a shortened text marked as truncated is tried once.
int vprintk_store(int facility, int level, const struct dev_printk_info *dev_info, const char *fmt,
		  va_list args)
{
	prb_reservation e;
	prb_record r;
	u8 flags = 0;
	u16 trunc_msg_len = 0;
	char prefix_buf[8];
	int ret = 0;

	// Keeps the recursion counter and the open reservation on one CPU and keeps interrupt
	// handlers' printk calls out until the commit.
	irq_guard irqs;
	u8 *recursion = printk_recursion_counter();
	// Counter values 0 to 3 pass, so four nested calls may store records on one CPU and context; a
	// fifth, as when printk itself keeps causing printks, is dropped.
	if (*recursion > 3)
		return 0;
	(*recursion)++;

	u64 ts_nsec = printk_clock();
	u32 caller_id = printk_caller_id();

	va_list args2;
	va_copy(args2, args);
	// A dry run: the return value is the full length, while the first 7 characters land in
	// prefix_buf, enough for three headers. args is still needed for the real formatting, hence
	// the copy.
	unsigned int reserve_size = (unsigned int)vsnprintf(prefix_buf, sizeof(prefix_buf), fmt, args2) + 1;
	va_end(args2);
	if (reserve_size > PRINTKRB_RECORD_MAX)
		reserve_size = PRINTKRB_RECORD_MAX;

	if (facility == 0)
		printk_parse_prefix(prefix_buf, &level, &flags);
	if (level == LOGLEVEL_DEFAULT)
		level = default_message_loglevel;
	// A record with device fields is complete by itself, so nothing may be appended to it later.
	if (dev_info)
		flags |= LOG_NEWLINE;

	if (flags & LOG_CONT) {
		prb_rec_init_wr(&r, reserve_size);
		// Succeeds only while the newest record is still open and from the same caller; otherwise
		// the fragment becomes a record of its own below.
		if (prb_reserve_in_last(&e, prb, &r, caller_id, PRINTKRB_RECORD_MAX)) {
			u16 text_len = printk_sprint(&r.text_buf[r.info->text_len], (u16)reserve_size, facility, &flags,
						     fmt, args);
			r.info->text_len += text_len;
			if (flags & LOG_NEWLINE) {
				r.info->flags |= LOG_NEWLINE;
				prb_final_commit(&e);
			} else {
				// prb_commit leaves the record open for a further continuation, while
				// prb_final_commit closes it and lets readers see it.
				prb_commit(&e);
			}
			ret = text_len;
			goto out;
		}
	}

	prb_rec_init_wr(&r, reserve_size);
	if (!prb_reserve(&e, prb, &r)) {
		// Try again with a text that surely fits, marked as cut.
		unsigned int max = log_buf_len / 4;
		if (reserve_size > max)
			reserve_size = max;
		// The mark is taken out of the reserved size, so the total stays the same: of 200 bytes,
		// 189 hold text and 11 the mark. A size under 11 is tried again without the mark.
		trunc_msg_len = sizeof(trunc_msg) - 1;
		if (reserve_size >= trunc_msg_len)
			reserve_size -= trunc_msg_len;
		else
			trunc_msg_len = 0;
		prb_rec_init_wr(&r, reserve_size + trunc_msg_len);
		if (!prb_reserve(&e, prb, &r))
			goto out;
	}
	{
		u16 text_len = printk_sprint(&r.text_buf[0], (u16)reserve_size, facility, &flags, fmt, args);
		if (trunc_msg_len)
			memcpy(&r.text_buf[text_len], trunc_msg, trunc_msg_len);
		r.info->text_len = text_len + trunc_msg_len;
		r.info->facility = (u8)facility;
		r.info->level = level & 7;
		r.info->flags = flags & 0x1f;
		r.info->ts_nsec = ts_nsec;
		r.info->caller_id = caller_id;
		if (dev_info)
			memcpy(&r.info->dev_info, dev_info, sizeof(r.info->dev_info));
		if (!(flags & LOG_NEWLINE))
			prb_commit(&e);
		else
			prb_final_commit(&e);
		ret = text_len + trunc_msg_len;
	}
out:
	(*recursion)--;
	return ret;
}

namespace {

bool console_trylock_spinning(void) __cond_acquires(true, console_sem);
void __console_unlock(void) __releases(console_sem);
// Returns with the lock held, unless *handover: then a spinning waiter has
// it (console_lock_handed_over).
bool console_flush_all(bool do_cond_resched, u64 *next_seq, bool *handover) __must_hold(console_sem);

// The console lock passes between CPUs without a release: the owner hands
// it to a waiter spinning in console_trylock_spinning. These say so to the
// lock analysis and cost nothing.
inline void console_lock_handed_over(void) __releases(console_sem) __no_thread_safety_analysis {}
inline void console_lock_taken_over(void) __acquires(console_sem) __no_thread_safety_analysis {}

} // namespace

namespace {

// A smaller number is more urgent: with a console loglevel of 7, levels 0 to 6 are shown and 7 is
// not.
bool suppress_message_printing(int level) { return level >= console_loglevel && !ignore_loglevel; }

// Slows the boot log down for reading: at most boot_delay ms per message
// shown on the consoles, ending early once that much jiffies time passed.
void boot_delay_msec(int level)
{
	int shown_level = level < 0 ? default_message_loglevel : level;
	if (suppress_message_printing(shown_level))
		return;
	// Two limits: the loop count ends the delay even if jiffies does not advance yet, and the
	// jiffies limit ends it if the loops take longer than assumed.
	unsigned long long k = loops_per_msec * (unsigned long long)boot_delay;
	unsigned long timeout = jiffies + printk_msecs_to_jiffies((unsigned int)boot_delay);
	while (k) {
		k--;
		barrier();
		if (time_after(jiffies, timeout))
			break;
	}
}

void printk_delay(void)
{
	int m = __atomic_load_n(&printk_delay_msec, __ATOMIC_RELAXED);
	while (m-- > 0)
		mdelay(1);
}

} // namespace

// Stores first and prints second, so a record is kept even when no console can take it now. The
// direct path prints inside console_unlock; the offload path leaves printing to irq work on this
// CPU.
int vprintk_emit(int facility, int level, const struct dev_printk_info *dev_info, const char *fmt,
		 va_list args)
{
	if (unlikely(suppress_printk))
		return 0;
	// While another CPU handles a panic, this one stays silent so as not to push the panic
	// messages out of the log, except during a backtrace of all CPUs.
	if (unlikely(panic_on_other_cpu()) && !panic_triggering_all_cpu_backtrace)
		return 0;

	console_flush_type ft;
	printk_get_console_flush_type(&ft);
	// Callers at this level may hold locks that the console path needs, so direct output is turned
	// into offloaded output.
	if (level == LOGLEVEL_SCHED) {
		level = LOGLEVEL_DEFAULT;
		ft.legacy_offload |= ft.legacy_direct;
		ft.legacy_direct = false;
	}

	if (boot_delay && system_state < SYSTEM_RUNNING)
		boot_delay_msec(level);
	printk_delay();

	int printed_len = vprintk_store(facility, level, dev_info, fmt, args);

	if (ft.legacy_direct) {
		if (console_trylock_spinning())
			console_unlock();
	}
	// defer_console_output also requests the wake-up of log readers, so only one of the two calls
	// is needed.
	if (ft.legacy_offload)
		defer_console_output();
	else
		wake_up_klogd();
	return printed_len;
}

int vprintk_default(const char *fmt, va_list args) { return vprintk_emit(0, LOGLEVEL_DEFAULT, nullptr, fmt, args); }

int vprintk_deferred(const char *fmt, va_list args) { return vprintk_emit(0, LOGLEVEL_SCHED, nullptr, fmt, args); }

int vprintk(const char *fmt, va_list args)
{
	if (is_printk_legacy_deferred())
		return vprintk_deferred(fmt, args);
	return vprintk_default(fmt, args);
}

int _printk(const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int r = vprintk(fmt, args);
	va_end(args);
	return r;
}

int _printk_deferred(const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int r = vprintk_deferred(fmt, args);
	va_end(args);
	return r;
}

// ---------------------------------------------------------------------------
// Formatting records for the consoles.

namespace {

size_t info_print_prefix(const printk_info *info, bool syslog, bool time, char *buf)
{
	size_t len = 0;
	if (syslog)
		len = (size_t)scnprintf(buf, PRINTK_PREFIX_MAX, "<%u>", (unsigned)((info->facility << 3) | info->level));
	if (time) {
		// 1234567890 ns splits into 1 second and 234567890 ns and prints as 1.234567, with the
		// seconds padded to five places; digits below a microsecond are cut, not rounded.
		unsigned long rem_nsec = (unsigned long)(info->ts_nsec % 1000000000ULL);
		unsigned long secs = (unsigned long)(info->ts_nsec / 1000000000ULL);
		len += (size_t)scnprintf(buf + len, PRINTK_PREFIX_MAX - len, "[%5lu.%06lu]", secs, rem_nsec / 1000);
		buf[len++] = ' ';
		buf[len] = '\0';
	}
	return len;
}

// The extended ("kmsg") form: header, escaped text and device fields.
size_t info_print_ext_header(char *buf, size_t size, const printk_info *info)
{
	unsigned long long usec = info->ts_nsec / 1000;
	// Facility 0, level 6, record 42 at 5000000 ns give "6,42,5000,-;", with c in place of the
	// dash for a continuation.
	return (size_t)scnprintf(buf, size, "%u,%llu,%llu,%c;", (unsigned)((info->facility << 3) | info->level),
				 (unsigned long long)info->seq, usec, info->flags & LOG_CONT ? 'c' : '-');
}

size_t msg_add_ext_text(char *buf, size_t size, const char *text, size_t text_len, unsigned char endc)
{
	size_t len = 0;
	for (size_t i = 0; i < text_len; i++) {
		unsigned char c = (unsigned char)text[i];
		// A newline inside the text becomes \x0a and a backslash \x5c, so the unescaped newline
		// added as endc clearly marks the end. scnprintf returns what it really wrote, so len
		// stays below size.
		if (c < ' ' || c >= 127 || c == '\\')
			len += (size_t)scnprintf(buf + len, size - len, "\\x%02x", c);
		else if (len + 1 < size)
			buf[len++] = (char)c;
	}
	if (len + 1 < size)
		buf[len++] = (char)endc;
	if (size)
		buf[len < size ? len : size - 1] = '\0';
	return len;
}

size_t msg_print_ext_body(char *buf, size_t size, const char *text, size_t text_len,
			  const dev_printk_info *dev_info)
{
	size_t len = msg_add_ext_text(buf, size, text, text_len, '\n');
	if (dev_info && dev_info->subsystem[0]) {
		len += (size_t)scnprintf(buf + len, size - len, " SUBSYSTEM=");
		len += msg_add_ext_text(buf + len, size - len, dev_info->subsystem, strlen(dev_info->subsystem), '\n');
	}
	if (dev_info && dev_info->device[0]) {
		len += (size_t)scnprintf(buf + len, size - len, " DEVICE=");
		len += msg_add_ext_text(buf + len, size - len, dev_info->device, strlen(dev_info->device), '\n');
	}
	return len;
}

} // namespace

// Builds the console text of a record in place: every line gets the prefix
// and a newline; what does not fit together with the terminator is cut at
// the line that overflows, later lines are dropped.
size_t record_print_text(struct prb_record *r, bool syslog, bool time)
{
	size_t text_len = r->info->text_len;
	size_t buf_size = r->text_buf_size;
	char *text = r->text_buf;
	char prefix[PRINTK_PREFIX_MAX];
	bool truncated = false;
	size_t len = 0;

	if (text_len > buf_size)
		text_len = buf_size;
	size_t prefix_len = info_print_prefix(r->info, syslog, time, prefix);

	// Works in place: the rest of the text moves up to make room for each prefix. For "a\nb" and a
	// 4-byte prefix, the first round leaves len at 6 and moves text on by 6, the second ends at
	// 12: two lines of prefix, one letter and a newline.
	for (;;) {
		const char *nl = (const char *)memchr(text, '\n', text_len);
		size_t line_len;
		if (nl) {
			line_len = (size_t)(nl - text);
		} else {
			if (truncated)
				break;
			line_len = text_len;
		}
		// Room for the prefix, the newline and the terminator.
		if (len + prefix_len + text_len + 2 > buf_size) {
			if (len + prefix_len + line_len + 2 > buf_size)
				break;
			// The current line fits, as just checked, so text_len stays at least line_len; only
			// text behind it is cut away.
			text_len = buf_size - len - prefix_len - 2;
			truncated = true;
		}
		memmove(text + prefix_len, text, text_len);
		memcpy(text, prefix, prefix_len);
		len += prefix_len + line_len + 1;
		if (text_len == line_len) {
			text[prefix_len + line_len] = '\n';
			break;
		}
		text += prefix_len + line_len + 1;
		text_len -= line_len + 1;
	}
	if (buf_size > 0)
		r->text_buf[len] = '\0';
	return len;
}

namespace {

void console_prepend_message(struct printk_message *pmsg, const char *fmt, ...)
{
	struct printk_buffers *pbufs = pmsg->pbufs;
	const size_t scratchbuf_sz = sizeof(pbufs->scratchbuf);
	const size_t outbuf_sz = sizeof(pbufs->outbuf);
	va_list args;
	va_start(args, fmt);
	size_t len = (size_t)vscnprintf(pbufs->scratchbuf, scratchbuf_sz, fmt, args);
	va_end(args);

	if (WARN_ON_ONCE(len + PRINTK_PREFIX_MAX >= outbuf_sz))
		return;
	// The notice has priority over the end of the message. In a 100-byte buffer, 80 bytes of text
	// and a 40-byte notice cut the text to 59, so 99 bytes and the terminator fill it exactly.
	if (pmsg->outbuf_len + len >= outbuf_sz) {
		pmsg->outbuf_len = (unsigned int)(outbuf_sz - (len + 1));
		pbufs->outbuf[pmsg->outbuf_len] = '\0';
	}
	memmove(pbufs->outbuf + len, pbufs->outbuf, pmsg->outbuf_len + 1);
	memcpy(pbufs->outbuf, pbufs->scratchbuf, len);
	pmsg->outbuf_len += (unsigned int)len;
}

} // namespace

void console_prepend_dropped(struct printk_message *pmsg, unsigned long dropped)
{
	console_prepend_message(pmsg, "** %lu printk messages dropped **\n", dropped);
}

void console_prepend_replay(struct printk_message *pmsg)
{
	console_prepend_message(pmsg, "** replaying previous printk message **\n");
}

// Fetches the first record at or after seq and formats it in pmsg's buffers. A result of true with
// outbuf_len 0 means the record exists but is not to be shown; the caller still has to step past
// it.
bool printk_get_next_message(struct printk_message *pmsg, u64 seq, bool is_extended, bool may_suppress)
{
	struct printk_buffers *pbufs = pmsg->pbufs;
	char *outbuf = &pbufs->outbuf[0];
	printk_info info;
	prb_record r;
	size_t len = 0;

	// Extended text can grow by escaping, so it is read into scratchbuf and formatted into outbuf;
	// plain text is prefixed in place in outbuf.
	if (is_extended)
		prb_rec_init_rd(&r, &info, &pbufs->scratchbuf[0], sizeof(pbufs->scratchbuf));
	else
		prb_rec_init_rd(&r, &info, outbuf, sizeof(pbufs->outbuf));

	if (!prb_read_valid(prb, seq, &r))
		return false;
	pmsg->seq = r.info->seq;
	// Asked for 10 and given 14, the reader has lost records 10 to 13, so dropped is 4.
	pmsg->dropped = (unsigned long)(r.info->seq - seq);

	if (!(may_suppress && suppress_message_printing(r.info->level))) {
		if (is_extended) {
			len = info_print_ext_header(outbuf, sizeof(pbufs->outbuf), r.info);
			len += msg_print_ext_body(outbuf + len, sizeof(pbufs->outbuf) - len, &pbufs->scratchbuf[0],
						  r.info->text_len, &r.info->dev_info);
		} else {
			len = record_print_text(&r, console_msg_format == 1, printk_time);
		}
	}
	pmsg->outbuf_len = (unsigned int)len;
	return true;
}

// ---------------------------------------------------------------------------
// The console lock and the flush loop.

namespace {

int this_owner(void) { return printk_this_cpu() + 1; }

bool console_is_usable(struct console *con, short flags, bool use_atomic)
{
	if (!(flags & CON_ENABLED))
		return false;
	if (flags & CON_SUSPENDED)
		return false;
	if (flags & CON_NBCON) {
		if (use_atomic && !con->write_atomic)
			return false;
	} else if (!con->write) {
		return false;
	}
	// No CPU hotplug state exists yet: every CPU running kernel code counts
	// as online.
	return true;
}

void console_lock_spinning_enable(void)
{
	// In a panic no hand-over is offered, since the waiting CPU might be stopped while it owns the
	// lock.
	if (panic_in_progress())
		return;
	raw_spin_guard g(&console_owner_lock);
	console_owner = this_owner();
}

// True when a waiter took over the console lock.
bool console_lock_spinning_disable_and_check(int cookie)
{
	if (panic_in_progress())
		return false;
	raw_spin_guard g(&console_owner_lock);
	// Reading the waiter and clearing the owner under one lock closes the door: a CPU that comes
	// later finds no owner and does not start to wait.
	bool waiter = __atomic_load_n(&console_waiter, __ATOMIC_RELAXED);
	console_owner = 0;
	g.unlock();
	if (!waiter)
		return false;
	// This store is the hand-over. From here on the waiter owns the console lock, so the caller
	// must return without touching anything the lock covers.
	__atomic_store_n(&console_waiter, false, __ATOMIC_RELEASE);
	// The caller's list section ends here, as it leaves its loop without reaching its own unlock.
	console_srcu_read_unlock(cookie);
	return true;
}

bool console_trylock_spinning(void)
{
	if (console_trylock())
		return true;
	if (panic_in_progress())
		return false;

	bool spin = false;
	{
		printk_safe_irqsave safe;
		raw_spin_guard g(&console_owner_lock);
		int owner = console_owner;
		// At most one CPU waits, only while the owner is inside a console write, and not for
		// itself: a printk from within write on the same CPU would wait forever.
		if (!console_waiter && owner && owner != this_owner()) {
			__atomic_store_n(&console_waiter, true, __ATOMIC_RELAXED);
			spin = true;
		}
		g.unlock();
		if (spin) {
			while (__atomic_load_n(&console_waiter, __ATOMIC_ACQUIRE))
				__lock_wfe();
		}
	}
	if (!spin)
		return false;
	// The owner handed the lock over without releasing it.
	console_lock_taken_over();
	// console_locked stays 1 from the previous owner. A CPU that got the lock through printk may
	// be in atomic context, so the flush must not sleep.
	console_may_schedule = 0;
	return true;
}

void __console_unlock(void)
{
	console_locked = 0;
	printk_safe_irqsave safe;
	up(&console_sem);
}

// Prints at most one record and returns false when none is waiting. The caller holds the console
// lock; with *handover set, it has already lost both that lock and its list section.
bool console_emit_next_record(struct console *con, bool *handover, int cookie) __must_hold(console_sem)
{
	bool is_extended = console_srcu_read_flags(con) & CON_EXTENDED;
	struct printk_message pmsg = {&printk_shared_pbufs, 0, 0, 0};
	*handover = false;

	if (!printk_get_next_message(&pmsg, con->seq, is_extended, true))
		return false;
	con->dropped += pmsg.dropped;
	// A record suppressed by its level is skipped but counts as progress, or the flush could stop
	// before later ones.
	if (pmsg.outbuf_len == 0) {
		con->seq = pmsg.seq + 1;
		return true;
	}
	if (con->dropped && !is_extended) {
		console_prepend_dropped(&pmsg, con->dropped);
		con->dropped = 0;
	}
	printk_safe_irqsave safe;
	console_lock_spinning_enable();
	con->write(con, pmsg.pbufs->outbuf, pmsg.outbuf_len);
	// Done before the hand-over, because the next owner starts from con->seq and would otherwise
	// print this record twice.
	con->seq = pmsg.seq + 1;
	*handover = console_lock_spinning_disable_and_check(cookie);
	return true;
}

// Prints pending records on every usable console, one record per console
// per pass; true when some console was usable and no hand-over happened.
bool console_flush_all(bool do_cond_resched, u64 *next_seq, bool *handover)
{
	bool any_usable = false, any_progress;
	*next_seq = 0;
	*handover = false;
	do {
		console_flush_type ft;
		printk_get_console_flush_type(&ft);
		any_progress = false;
		// Taken anew for each pass, so code waiting in console_srcu_synchronize is not held up for
		// a whole backlog.
		int cookie = console_srcu_read_lock();
		struct console *con;
		for_each_console_srcu(con) {
			short flags = console_srcu_read_flags(con);
			if ((flags & CON_NBCON) && (ft.nbcon_atomic || ft.nbcon_offload))
				continue;
			if (!console_is_usable(con, flags, !do_cond_resched))
				continue;
			any_usable = true;
			bool progress = false;
			u64 printk_seq = con->seq;
			if (!(flags & CON_NBCON)) {
				progress = console_emit_next_record(con, handover, cookie);
				printk_seq = con->seq;
			}
			// No unlock of the list section here: console_lock_spinning_disable_and_check already
			// did it.
			if (*handover)
				return false;
			if (printk_seq > *next_seq)
				*next_seq = printk_seq;
			if (!progress)
				continue;
			any_progress = true;
			if (panic_on_other_cpu()) {
				console_srcu_read_unlock(cookie);
				return false;
			}
		}
		console_srcu_read_unlock(cookie);
	} while (any_progress);
	return any_usable;
}

} // namespace

void console_lock(void)
{
	// The panic CPU takes the consoles without the lock; waiting here keeps
	// this CPU out of its way until it stops this one.
	while (panic_on_other_cpu())
		printk_msleep(1000);
	down(&console_sem);
	console_locked = 1;
	console_may_schedule = 1;
}

int console_trylock(void)
{
	if (panic_on_other_cpu())
		return 0;
	{
		printk_safe_irqsave safe;
		if (down_trylock(&console_sem))
			return 0;
	}
	console_locked = 1;
	console_may_schedule = 0;
	return 1;
}

// A racy read by design: only the lock's holder gets an answer that stays true.
int is_console_locked(void) __no_thread_safety_analysis { return console_locked; }

void console_conditional_schedule(void) {}

void console_unlock(void)
{
	console_flush_type ft;
	printk_get_console_flush_type(&ft);
	// Without the direct flag this context must not print, so the lock is only released and the
	// records stay for a later flush.
	if (!ft.legacy_direct) {
		__console_unlock();
		return;
	}
	u64 next_seq;
	bool handover;
	do {
		bool do_cond_resched = console_may_schedule;
		console_may_schedule = 0;
		bool flushed = console_flush_all(do_cond_resched, &next_seq, &handover);
		if (handover) {
			console_lock_handed_over();
			return;
		}
		// A record stored just before this release may belong to a CPU whose trylock failed. The
		// check after the release finds it, and if the trylock there fails too, the new holder has
		// the duty.
		__console_unlock();
		if (!flushed)
			break;
	} while (prb_read_valid(prb, next_seq, nullptr) && console_trylock());
}

void console_list_lock(void) { down(&console_mutex); }
void console_list_unlock(void) { up(&console_mutex); }

// Lock-less readers of the console list. Until the kernel has sleepable
// RCU the console list keeps its own reader counts, two of them as such a
// domain does: a reader counts itself on the current side, and a writer that
// removed a console flips the side and waits for the old side's readers, then
// once more for readers that sampled the side before the flip.
namespace {

unsigned long console_srcu_idx;
unsigned long console_srcu_readers[2];

// Readers only print one record per console: spin for them. Each check is
// a full barrier: after the flip, against the readers' counting.
void console_srcu_wait_side(unsigned long side)
{
	while (__atomic_load_n(&console_srcu_readers[side], __ATOMIC_SEQ_CST))
		barrier();
}

// Waits for every reader that may still see a removed console; under
// console_mutex, so flips never race.
void console_srcu_synchronize(void) __must_hold(console_mutex)
{
	// Starting on side 0, the first pass moves new readers to 1 and drains 0, the second moves
	// them back and drains 1.
	for (int pass = 0; pass < 2; pass++) {
		unsigned long old = __atomic_load_n(&console_srcu_idx, __ATOMIC_RELAXED) & 1;
		// Full barrier: the list change is visible before the flip.
		__atomic_store_n(&console_srcu_idx, old ^ 1, __ATOMIC_SEQ_CST);
		console_srcu_wait_side(old);
	}
}

} // namespace

int console_srcu_read_lock(void)
{
	int idx = (int)(__atomic_load_n(&console_srcu_idx, __ATOMIC_RELAXED) & 1);
	// Full barrier after counting: pairs with the writer's flip, so either
	// the writer waits for this reader or the reader sees the list change.
	__atomic_fetch_add(&console_srcu_readers[idx], 1ul, __ATOMIC_SEQ_CST);
	// The caller hands this back to the unlock, since the current side may have flipped by then.
	return idx;
}

void console_srcu_read_unlock(int cookie)
{
	if (WARN_ON_ONCE(cookie != 0 && cookie != 1))
		return;
	// Release: the reader's accesses to the console come before its leaving.
	__atomic_fetch_sub(&console_srcu_readers[cookie], 1ul, __ATOMIC_RELEASE);
}

void console_verbose(void)
{
	if (console_loglevel && !printk_console_no_auto_verbose)
		console_loglevel = CONSOLE_LOGLEVEL_MOTORMOUTH;
}

namespace {

// Waits until one console (or every usable one) printed all records reserved
// so far; false when the time ran out first or the scheduler is not running.
bool __pr_flush(struct console *con, int timeout_ms, bool reset_on_progress)
{
	unsigned long remaining_jiffies = printk_msecs_to_jiffies((unsigned int)timeout_ms);
	unsigned long timeout_jiffies = remaining_jiffies;
	u64 last_diff = 0;

	if (!scheduler_running)
		return false;

	// Chosen once at the start, so records that come in during the wait do not prolong it.
	u64 seq = prb_next_reserve_seq(prb);
	console_flush_type ft;
	printk_get_console_flush_type(&ft);
	if (ft.legacy_direct) {
		console_lock();
		console_unlock();
	}

	u64 diff;
	for (;;) {
		unsigned long begin_jiffies = jiffies;
		diff = 0;
		console_lock();
		int cookie = console_srcu_read_lock();
		struct console *c;
		for_each_console_srcu(c) {
			if (con && con != c)
				continue;
			short flags = console_srcu_read_flags(c);
			if (!console_is_usable(c, flags, true) && !console_is_usable(c, flags, false))
				continue;
			u64 printk_seq = c->seq;
			// With a target of 50, consoles at 47 and 50 give a diff of 3; zero means that the
			// consoles looked at have caught up.
			if (printk_seq < seq)
				diff += seq - printk_seq;
		}
		console_srcu_read_unlock(cookie);
		// With reset_on_progress the timeout limits the time without progress, not the whole wait.
		if (diff != last_diff && reset_on_progress)
			remaining_jiffies = timeout_jiffies;
		console_unlock();
		if (diff == 0 || remaining_jiffies == 0)
			break;
		printk_msleep(1);
		unsigned long slept = jiffies - begin_jiffies;
		remaining_jiffies -= slept < remaining_jiffies ? slept : remaining_jiffies;
		last_diff = diff;
	}
	return diff == 0;
}

} // namespace

bool pr_flush(int timeout_ms, bool reset_on_progress) { return __pr_flush(nullptr, timeout_ms, reset_on_progress); }

// At panic the console lock is ignored: its holder may be a CPU that has
// stopped for good.
void console_flush_on_panic(int mode) __no_thread_safety_analysis
{
	console_may_schedule = 0;
	// Mode 1 rewinds the consoles to the oldest record still held, so the whole log is printed
	// again.
	if (mode == 1) {
		u64 seq = prb_first_valid_seq(prb);
		struct console *con;
		for_each_console(con)
			con->seq = seq;
	}
	if (legacy_allow_panic_sync) {
		u64 next_seq;
		bool handover;
		console_flush_all(false, &next_seq, &handover);
	}
}

void printk_legacy_allow_panic_sync(void)
{
	legacy_allow_panic_sync = true;
	console_flush_type ft;
	printk_get_console_flush_type(&ft);
	if (ft.legacy_direct) {
		if (console_trylock())
			console_unlock();
	}
}

void console_try_replay_all(void)
{
	// Does nothing when the lock is busy. The rewind is done under it, and console_unlock then
	// prints the log again from the oldest record.
	if (console_trylock()) {
		u64 seq = prb_first_valid_seq(prb);
		struct console *con;
		for_each_console(con)
			con->seq = seq;
		console_unlock();
	}
}

// ---------------------------------------------------------------------------
// Registration.

namespace {

void list_insert_after(struct list_head *n, struct list_head *prev)
{
	n->next = prev->next;
	n->prev = prev;
	prev->next->prev = n;
	prev->next = n;
}

void list_remove(struct list_head *n)
{
	n->prev->next = n->next;
	n->next->prev = n->prev;
	n->next = n->prev = n;
}

bool console_list_empty(void) { return console_list.next == &console_list; }

struct console *console_first(void)
{
	return (struct console *)((char *)console_list.next - __builtin_offsetof(struct console, node));
}

bool console_is_registered_locked(const struct console *con)
{
	struct console *c;
	for_each_console(c) {
		if (c == con)
			return true;
	}
	return false;
}

int console_call_setup(struct console *newcon, char *options)
{
	if (!newcon->setup)
		return 0;
	console_lock();
	int err = newcon->setup(newcon, options);
	console_unlock();
	return err;
}

void try_enable_default_console(struct console *newcon)
{
	if (newcon->index < 0)
		newcon->index = 0;
	if (console_call_setup(newcon, nullptr) != 0)
		return;
	newcon->flags |= CON_ENABLED;
	if (newcon->device)
		newcon->flags |= CON_CONSDEV;
}

// Searches the preference table for an entry that fits; register_console first asks for the user's
// entries and, on -ENOENT, for the platform's. Another error comes from setup and ends the
// registration.
int try_enable_preferred_console(struct console *newcon, bool user_specified)
{
	int i;
	for (i = 0; i < MAX_CMDLINECONSOLES; i++) {
		struct console_cmdline *c = &console_cmdline[i];
		if (!c->name[0] && !c->devname[0])
			break;
		if (!c->name[0] || c->user_specified != user_specified)
			continue;
		// A match function that returns 0 has recognised the console, and the setup call here is
		// skipped. Otherwise the plain name decides, an open index is taken from the entry, and
		// setup runs with the entry's options.
		if (!newcon->match || newcon->match(newcon, c->name, c->index, c->options) != 0) {
			if (strcmp(c->name, newcon->name) != 0)
				continue;
			if (newcon->index >= 0 && newcon->index != c->index)
				continue;
			if (newcon->index < 0)
				newcon->index = (short)c->index;
			int err = console_call_setup(newcon, c->options);
			if (err)
				return err;
		}
		newcon->flags |= CON_ENABLED;
		if (i == preferred_console)
			newcon->flags |= CON_CONSDEV;
		return 0;
	}
	// A console its driver enabled itself is accepted in the platform
	// pass: the unused entry that ended the search is not user-specified.
	bool end_user = i < MAX_CMDLINECONSOLES ? console_cmdline[i].user_specified : false;
	if ((newcon->flags & CON_ENABLED) && end_user == user_specified)
		return 0;
	return -ENOENT;
}

// Chooses the record a new console starts with. One that replaces boot consoles begins where they
// stopped: if their flush did not finish, with the log at 50 and a boot console at 47, it begins
// at 47, so nothing is skipped.
u64 get_init_console_seq(struct console *newcon, bool bootcon_registered)
{
	if (newcon->flags & (CON_PRINTBUFFER | CON_BOOT))
		return syslog_seq;

	u64 init_seq = prb_next_seq(prb);
	if (bootcon_registered && !keep_bootcon) {
		bool handover;
		console_lock();
		// On success init_seq is the position reached. After a hand-over the lock is gone and must
		// be taken again before the consoles' positions are compared.
		if (!console_flush_all(true, &init_seq, &handover)) {
			if (handover) {
				console_lock_handed_over();
				console_lock();
			}
			init_seq = prb_next_seq(prb);
			struct console *con;
			for_each_console(con) {
				short flags = console_srcu_read_flags(con);
				if ((flags & CON_BOOT) && (flags & CON_ENABLED) && con->seq < init_seq)
					init_seq = con->seq;
			}
		}
		console_unlock();
	}
	return init_seq;
}

// Unregisters every boot console that pred picks.
CXX_BEGIN
template <typename Pred> void unregister_boot_consoles(Pred pred) __must_hold(console_mutex)
{
	struct list_head *p = console_list.next;
	while (p != &console_list) {
		// Saved first, because unregistering links the node to itself and the walk would not get
		// further.
		struct list_head *next = p->next;
		auto *c = (struct console *)((char *)p - __builtin_offsetof(struct console, node));
		if ((c->flags & CON_BOOT) && pred(c))
			unregister_console_locked(c);
		p = next;
	}
}
CXX_END

void recompute_have_flags(void)
{
	bool boot = false, legacy = false, nbcon = false;
	struct console *c;
	for_each_console(c) {
		if (c->flags & CON_BOOT)
			boot = true;
		if (c->flags & CON_NBCON)
			nbcon = true;
		else
			legacy = true;
	}
	if (!boot)
		have_boot_console = false;
	if (!legacy)
		have_legacy_console = false;
	if (!nbcon)
		have_nbcon_console = false;
}

} // namespace

// Decides whether the console is wanted, gives it a start position, links it and finally retires
// the boot consoles it replaces. All of this runs under console_mutex; a console that is refused
// stays off the list.
void register_console(struct console *newcon)
{
	bool bootcon_registered = false, realcon_registered = false;
	struct console *con;
	int err;

	console_list_lock();
	if (console_is_registered_locked(newcon)) {
		WARN(1, "console '%s%d' already registered\n", newcon->name, newcon->index);
		goto unlock;
	}
	for_each_console(con) {
		if (con->flags & CON_BOOT)
			bootcon_registered = true;
		else
			realcon_registered = true;
	}
	if ((newcon->flags & CON_BOOT) && realcon_registered) {
		pr_info("Too late to register bootconsole %s%d\n", newcon->name, newcon->index);
		goto unlock;
	}

	if (preferred_console < 0) {
		if (console_list_empty() || !console_first()->device || (console_first()->flags & CON_BOOT))
			try_enable_default_console(newcon);
	}
	err = try_enable_preferred_console(newcon, true);
	if (err == -ENOENT)
		err = try_enable_preferred_console(newcon, false);
	// A CON_BRL console is enabled but does not join the list, so the printk flush does not serve
	// it.
	if (err || (newcon->flags & CON_BRL))
		goto unlock;

	// The boot console already printed the log.
	if (bootcon_registered && (newcon->flags & (CON_CONSDEV | CON_BOOT)) == CON_CONSDEV)
		newcon->flags &= ~CON_PRINTBUFFER;
	newcon->dropped = 0;
	// Must be set before the console is linked: from then on a printer may walk the list and use
	// seq at once.
	newcon->seq = get_init_console_seq(newcon, bootcon_registered);
	have_legacy_console = true;
	if (newcon->flags & CON_BOOT)
		have_boot_console = true;

	// The list's first console is the one with CON_CONSDEV. A new preferred console takes the flag
	// and the place from the old one; any other is put second, so the head stays.
	if (console_list_empty()) {
		newcon->flags |= CON_CONSDEV;
		list_insert_after(&newcon->node, &console_list);
	} else if (newcon->flags & CON_CONSDEV) {
		console_first()->flags &= ~CON_CONSDEV;
		list_insert_after(&newcon->node, &console_list);
	} else {
		list_insert_after(&newcon->node, console_list.next);
	}

	pr_info("%s%sconsole [%s%d] enabled\n", (newcon->flags & CON_NBCON) ? "" : "legacy ",
		(newcon->flags & CON_BOOT) ? "boot" : "", newcon->name, newcon->index);

	if (bootcon_registered && (newcon->flags & (CON_CONSDEV | CON_BOOT)) == CON_CONSDEV && !keep_bootcon)
		unregister_boot_consoles([](struct console *) { return true; });
unlock:
	console_list_unlock();
}

// Caller holds console_mutex. The order matters: flush while still enabled, disable, unlink, wait
// for printers, and only then call exit, which may tear down what write uses.
int unregister_console_locked(struct console *console)
{
	pr_info("%s%sconsole [%s%d] disabled\n", (console->flags & CON_NBCON) ? "" : "legacy ",
		(console->flags & CON_BOOT) ? "boot" : "", console->name, console->index);

	bool found = console_is_registered_locked(console);
	short flags = console_srcu_read_flags(console);
	if (found && (console_is_usable(console, flags, true) || console_is_usable(console, flags, false)))
		__pr_flush(console, 1000, true);
	console->flags &= ~CON_ENABLED;
	if (!found)
		return -ENODEV;

	bool was_preferred = console->flags & CON_CONSDEV;
	list_remove(&console->node);
	if (was_preferred && !console_list_empty())
		console_first()->flags |= CON_CONSDEV;
	// No printer may still be inside the console when exit runs.
	console_srcu_synchronize();

	int res = console->exit ? console->exit(console) : 0;
	recompute_have_flags();
	return res;
}

int unregister_console(struct console *console)
{
	console_list_lock();
	int res = unregister_console_locked(console);
	console_list_unlock();
	return res;
}

void console_stop(struct console *console)
{
	__pr_flush(console, 1000, true);
	console_list_lock();
	console->flags &= ~CON_ENABLED;
	console_srcu_synchronize();
	console_list_unlock();
}

void console_start(struct console *console)
{
	console_list_lock();
	console->flags |= CON_ENABLED;
	console_srcu_synchronize();
	console_list_unlock();
	console_flush_type ft;
	printk_get_console_flush_type(&ft);
	if (ft.legacy_offload)
		defer_console_output();
	// seq stood still while the console was stopped, so it now prints what it missed, as far as
	// the ring still holds it.
	__pr_flush(console, 1000, true);
}

void suspend_console(void)
{
	if (!console_suspend_enabled)
		return;
	pr_info("Suspending console(s) (use no_console_suspend to debug)\n");
	pr_flush(1000, true);
	console_list_lock();
	struct console *con;
	for_each_console(con)
		con->flags |= CON_SUSPENDED;
	// After this no printer is still inside a write that began before the flag was set.
	console_srcu_synchronize();
	console_list_unlock();
}

void resume_console(void)
{
	if (!console_suspend_enabled)
		return;
	console_list_lock();
	struct console *con;
	for_each_console(con)
		con->flags &= ~CON_SUSPENDED;
	console_srcu_synchronize();
	console_list_unlock();
	console_flush_type ft;
	printk_get_console_flush_type(&ft);
	if (ft.legacy_offload)
		defer_console_output();
	pr_flush(1000, true);
}

void console_unblank(void)
{
	bool found = false;
	struct console *con;
	int cookie = console_srcu_read_lock();
	for_each_console_srcu(con) {
		short flags = console_srcu_read_flags(con);
		if ((flags & CON_ENABLED) && !(flags & CON_SUSPENDED) && con->unblank) {
			found = true;
			break;
		}
	}
	console_srcu_read_unlock(cookie);
	if (!found)
		return;
	if (oops_in_progress) {
		// Never wait in an NMI; in an oops only if the lock is free.
		if (in_nmi() || !console_trylock())
			return;
	} else {
		console_lock();
	}
	console_locked = 1;
	console_may_schedule = 0;
	cookie = console_srcu_read_lock();
	for_each_console_srcu(con) {
		short flags = console_srcu_read_flags(con);
		if ((flags & CON_ENABLED) && !(flags & CON_SUSPENDED) && con->unblank)
			con->unblank();
	}
	console_srcu_read_unlock(cookie);
	console_unlock();
	if (!oops_in_progress)
		pr_flush(1000, true);
}

struct tty_driver *console_device(int *index)
{
	struct tty_driver *driver = nullptr;
	console_lock();
	struct console *c;
	for_each_console(c) {
		if (!c->device)
			continue;
		driver = c->device(c, index);
		if (driver)
			break;
	}
	console_unlock();
	return driver;
}

// Caller holds console_mutex. Moves the console to the head and passes CON_CONSDEV to it, keeping
// flag and position in step.
void console_force_preferred_locked(struct console *con)
{
	if (!console_is_registered_locked(con))
		return;
	WARN_ONCE(!con->device, "console '%s%d' has no device\n", con->name, con->index);
	struct console *cur_pref = console_first();
	if (cur_pref == con)
		return;
	cur_pref->flags &= ~CON_CONSDEV;
	list_remove(&con->node);
	list_insert_after(&con->node, &console_list);
	con->flags |= CON_CONSDEV;
}

namespace {

bool in_init_memory(const void *p)
{
#ifdef MORVA_HOSTED
	// Test programs have no init memory that goes away.
	return false;
#else
	return (const char *)p >= __init_begin && (const char *)p < __init_end;
#endif
}

bool console_uses_init_memory(const struct console *con)
{
	// The structure, its data and the listed functions all count: a single one of them in init
	// memory would be gone once that memory is freed.
	return in_init_memory(con) || in_init_memory((const void *)con->write) ||
	       in_init_memory((const void *)con->read) || in_init_memory((const void *)con->device) ||
	       in_init_memory((const void *)con->unblank) || in_init_memory(con->data);
}

// A CPU came or went: print what is pending (its records may be waiting).
int console_cpu_notify(unsigned int cpu)
{
	console_flush_type ft;
	printk_get_console_flush_type(&ft);
	if (ft.legacy_direct) {
		if (console_trylock())
			console_unlock();
	}
	return 0;
}

} // namespace

int printk_late_init(void)
{
	console_list_lock();
	unregister_boot_consoles([](struct console *con) {
		if (!console_uses_init_memory(con))
			return false;
		pr_warn("bootconsole [%s%d] uses init memory and must be disabled even before the real one is ready\n",
			con->name, con->index);
		return true;
	});
	console_list_unlock();
	if (service_linked(__cpuhp_setup_state)) {
		// The dead step is installed as a teardown and the online step as a startup, both without
		// being called for CPUs already up. The dynamic state returns its number on success, so
		// only negative results are errors.
		int ret = cpuhp_setup_state_nocalls(CPUHP_PRINTK_DEAD, "printk:dead", nullptr, console_cpu_notify);
		WARN_ON(ret < 0);
		ret = cpuhp_setup_state_nocalls(CPUHP_AP_ONLINE_DYN, "printk:online", console_cpu_notify, nullptr);
		WARN_ON(ret < 0);
	}
	return 0;
}
late_initcall(printk_late_init);

// ---------------------------------------------------------------------------
// The preferred-console table and "console=".

namespace {

// Adds an entry or finds an existing one. A platform duplicate changes nothing, while a repeated
// user entry becomes preferred, so among several console= options the last one wins. -E2BIG means
// the table is full.
int __add_preferred_console(const char *name, int idx, const char *devname, char *options,
			    bool user_specified)
{
	if (!name && !devname)
		return -EINVAL;
	if (idx < 0 && !devname)
		return -EINVAL;
	int i;
	struct console_cmdline *c;
	for (i = 0, c = console_cmdline; i < MAX_CMDLINECONSOLES; i++, c++) {
		if (!c->name[0] && !c->devname[0])
			break;
		if ((name && strcmp(c->name, name) == 0 && c->index == idx) ||
		    (devname && strcmp(c->devname, devname) == 0)) {
			if (!user_specified)
				return 0;
			c->user_specified = true;
			preferred_console = i;
			return 0;
		}
	}
	if (i == MAX_CMDLINECONSOLES)
		return -E2BIG;
	if (user_specified)
		console_set_on_cmdline = true;
	preferred_console = i;
	if (name)
		strscpy(c->name, name);
	if (devname)
		strscpy(c->devname, devname);
	c->options = options;
	c->user_specified = user_specified;
	c->index = idx;
	return 0;
}

} // namespace

int add_preferred_console(const char *name, short idx, char *options)
{
	return __add_preferred_console(name, idx, nullptr, options, false);
}

// Fills in the console name for an entry that was given by device name.
// try_enable_preferred_console skips entries without a name, so such an entry has no effect until
// this is called for it.
int match_devname_and_update_preferred_console(const char *devname, const char *name, short idx)
{
	if (!devname || !devname[0] || !name || !name[0] || idx < 0)
		return -EINVAL;
	for (int i = 0; i < MAX_CMDLINECONSOLES; i++) {
		struct console_cmdline *c = cmdline_entry(i);
		if (!c->name[0] && !c->devname[0])
			break;
		if (!c->devname[0] || strcmp(c->devname, devname) != 0)
			continue;
		pr_info("associate the preferred console \"%s\" with \"%s%d\"\n", devname, name, idx);
		strscpy(c->name, name);
		c->index = idx;
		return 0;
	}
	return -ENOENT;
}

// Splits the value into name, index and options. "ttyS0,115200" gives ttyS, 0 and "115200"; a
// leading digit, as in "1", is read as ttyS1. A value with a colon is a device name, whose index
// stays -1 until it is matched.
int console_setup(char *str)
{
	char buf[32];
	char *devname = nullptr, *s, *options;
	int idx;

	if (str[0] == '\0' || strcmp(str, "null") == 0) {
		__add_preferred_console("ttynull", 0, nullptr, nullptr, true);
		return 1;
	}
	if (strchr(str, ':')) {
		devname = buf;
		strscpy(buf, str);
		idx = -1;
	} else {
		if (str[0] >= '0' && str[0] <= '9') {
			strscpy(buf, "ttyS");
			strlcat(buf, str, sizeof(buf));
		} else {
			strscpy(buf, str);
		}
	}
	// The table keeps this pointer into str, not a copy, so the string must outlast the entry.
	options = strchr(str, ',');
	if (options)
		*(options++) = '\0';
	if (!devname) {
		// buf was copied before the options were cut, so a comma can still occur here. The scan
		// stops at the first digit or comma.
		for (s = buf; *s; s++)
			if ((*s >= '0' && *s <= '9') || *s == ',')
				break;
		if (*s == ',')
			*s = '\0';
		// The decimal index, then cut the name there.
		idx = 0;
		char *d = s;
		bool any = false;
		while (*d >= '0' && *d <= '9') {
			idx = idx * 10 + (*d++ - '0');
			any = true;
		}
		if (!any && *s == '\0')
			idx = 0;
		*s = '\0';
	}
	__add_preferred_console(devname ? nullptr : buf, idx, devname, options, true);
	return 1;
}

DEFINE_RATELIMIT_STATE(printk_ratelimit_state, 5 * HZ, 10);

int __printk_ratelimit(const char *func) { return ___ratelimit(&printk_ratelimit_state, func); }

bool printk_timed_ratelimit(unsigned long *caller_jiffies, unsigned int interval_msecs)
{
	// Unsigned subtraction gives the right distance across a wrap of jiffies. A stamp of 0 means
	// not yet used, so the first call passes.
	unsigned long elapsed = jiffies - *caller_jiffies;
	if (*caller_jiffies && elapsed <= printk_msecs_to_jiffies(interval_msecs))
		return false;
	*caller_jiffies = jiffies;
	return true;
}

namespace {

int boot_delay_setup(char *str)
{
	// No boot option presets the loops per jiffy yet.
	unsigned long lpj = 1000000;
	// Loops per jiffy times jiffies per second, divided by 1000: with HZ at 100 this is 100000 per
	// millisecond.
	loops_per_msec = (unsigned long long)lpj / 1000 * HZ;
	get_option(&str, &boot_delay);
	if (boot_delay > 10 * 1000)
		boot_delay = 0;
	return 0;
}

int ignore_loglevel_setup(char *str)
{
	ignore_loglevel = true;
	pr_info("debug: ignoring loglevel setting.\n");
	return 0;
}

int keep_bootcon_setup(char *str)
{
	keep_bootcon = 1;
	pr_info("debug: skip boot console de-registration.\n");
	return 0;
}

int console_msg_format_setup(char *str)
{
	if (!strcmp(str, "syslog"))
		console_msg_format = 1;
	if (!strcmp(str, "default"))
		console_msg_format = 0;
	return 1;
}

int console_setup_option(char *str) { return console_setup(str); }

int console_suspend_disable(char *str)
{
	console_suspend_enabled = false;
	return 1;
}

} // namespace

// early_param handlers run before the ordinary __setup ones and return 0 when done, whereas
// __setup handlers return 1 for handled. log_buf_len must be known before setup_log_buf can act on
// it.
early_param("boot_delay", boot_delay_setup);
early_param("ignore_loglevel", ignore_loglevel_setup);
early_param("keep_bootcon", keep_bootcon_setup);
early_param("log_buf_len", log_buf_len_setup);
__setup("console_msg_format=", console_msg_format_setup);
__setup("console=", console_setup_option);
__setup("no_console_suspend", console_suspend_disable);

module_param_named(time, printk_time, bool, 0644);
module_param_named(ignore_loglevel, ignore_loglevel, bool, 0644);
module_param_named(console_suspend, console_suspend_enabled, bool, 0644);
module_param_named(console_no_auto_verbose, printk_console_no_auto_verbose, bool, 0644);

KERNEL_END
