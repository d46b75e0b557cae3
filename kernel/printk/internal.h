// State shared by the files of the printk core.
#pragma once
#include "morva/types.h"
#include "morva/smp.h"
#include "morva/nr_cpus.h"
#include "printk_ringbuffer.h"
#include "morva/jiffies.h"
#include "morva/cpuhotplug.h"

// Services of other subsystems that the image may not have yet are weak
// references there, checked with service_linked before use; the hosted build
// links them from the kernel library or the test fakes.
#ifdef MORVA_HOSTED
#define __printk_service
#else
#define __printk_service __weak
#endif

KERNEL_BEGIN

CXX_BEGIN
template <typename F> inline bool service_linked(F *f) { return f != nullptr; }
CXX_END

struct irq_work;
struct atomic_notifier_head;
struct notifier_block;
bool irq_work_queue(struct irq_work *work) __printk_service;
int atomic_notifier_chain_register(struct atomic_notifier_head *nh, struct notifier_block *nb) __printk_service;
int atomic_notifier_chain_unregister(struct atomic_notifier_head *nh, struct notifier_block *nb) __printk_service;
int atomic_notifier_call_chain(struct atomic_notifier_head *nh, unsigned long val, void *v) __printk_service;
void smp_send_stop(void) __printk_service;
__noreturn void panic_smp_self_stop(void) __printk_service;
long schedule_timeout(long timeout) __printk_service;
int __cpuhp_setup_state(enum cpuhp_state state, const char *name, bool invoke, int (*startup)(unsigned int cpu),
			int (*teardown)(unsigned int cpu), bool multi_instance) __printk_service;

inline int printk_this_cpu(void)
{
	int cpu = raw_smp_processor_id();
	return (unsigned)cpu < NR_CPUS ? cpu : 0;
}

struct console_flush_type {
	bool nbcon_atomic;
	bool nbcon_offload;
	bool legacy_direct;
	bool legacy_offload;
};

void printk_get_console_flush_type(struct console_flush_type *ft);

// Output buffers used under the console lock.
#define PRINTK_PREFIX_MAX 32
struct printk_buffers {
	char outbuf[PRINTK_MESSAGE_MAX];
	char scratchbuf[PRINTKRB_RECORD_MAX];
};

struct printk_message {
	struct printk_buffers *pbufs;
	unsigned int outbuf_len;
	u64 seq;
	unsigned long dropped;
};

bool printk_get_next_message(struct printk_message *pmsg, u64 seq, bool is_extended, bool may_suppress);
void console_prepend_dropped(struct printk_message *pmsg, unsigned long dropped);
void console_prepend_replay(struct printk_message *pmsg);
size_t record_print_text(struct prb_record *r, bool syslog, bool time);

// Set once the scheduler runs (sleeping waits work from then on).
extern int scheduler_running;

inline unsigned long printk_msecs_to_jiffies(unsigned int ms) { return (ms + (1000 / HZ) - 1) / (1000 / HZ); }

// Sleeps ms milliseconds once tasks can sleep; busy-waits before.
void printk_msleep(unsigned int ms);

// Late start-up: boot consoles in init memory go, the CPU hot-plug flushes
// are installed.
int printk_late_init(void);

extern bool legacy_allow_panic_sync;
extern bool printk_console_no_auto_verbose;
extern u64 syslog_seq;

KERNEL_END
