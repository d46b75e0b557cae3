// What the files of the interrupt core share: the core state bits, the
// locked-descriptor guard and the steps one file calls in another.
#pragma once
#include "morva/errno.h"
#include "morva/interrupt.h"
#include "morva/irqdesc.h"

KERNEL_BEGIN

// Core state (irq_desc.istate).
constexpr unsigned int IRQS_AUTODETECT = 0x0001;
constexpr unsigned int IRQS_SPURIOUS_DISABLED = 0x0002;
constexpr unsigned int IRQS_POLL_INPROGRESS = 0x0008;
constexpr unsigned int IRQS_ONESHOT = 0x0020;
constexpr unsigned int IRQS_REPLAY = 0x0040;
constexpr unsigned int IRQS_WAITING = 0x0080;
constexpr unsigned int IRQS_PENDING = 0x0200;
constexpr unsigned int IRQS_SUSPENDED = 0x0800;
constexpr unsigned int IRQS_NMI = 0x2000;
constexpr unsigned int IRQS_SYSFS = 0x4000;

// The status bits mirrored into the state word by irq_modify_status.
constexpr unsigned int IRQ_MIRRORED_STATE = IRQD_NO_BALANCING | IRQD_PER_CPU | IRQD_MOVE_PCNTXT | IRQD_LEVEL |
	IRQD_TRIGGER_MASK;

inline unsigned int irq_settings_get_trigger_mask(const struct irq_desc *desc)
{
	return desc->status & IRQ_TYPE_SENSE_MASK;
}
inline bool irq_settings_test(const struct irq_desc *desc, unsigned int bits) { return desc->status & bits; }
inline bool irq_settings_is_level(const struct irq_desc *desc) { return desc->status & IRQ_LEVEL; }
inline bool irq_settings_is_per_cpu_devid(const struct irq_desc *desc) { return desc->status & IRQ_PER_CPU_DEVID; }
inline bool irq_settings_disable_unlazy(const struct irq_desc *desc) { return desc->status & IRQ_DISABLE_UNLAZY; }

inline struct irq_data *desc_data(struct irq_desc *desc) { return &desc->irq_data; }
inline bool desc_test(const struct irq_desc *desc, unsigned int bits) { return desc->irq_common_data.state & bits; }
inline void desc_set(struct irq_desc *desc, unsigned int bits) { desc->irq_common_data.state |= bits; }
inline void desc_clear(struct irq_desc *desc, unsigned int bits) { desc->irq_common_data.state &= ~bits; }

// Descriptor allocation and sysfs (irqdesc.cpp).
void irq_sysfs_add(int irq, struct irq_desc *desc);
void chip_bus_lock(struct irq_desc *desc);
void chip_bus_sync_unlock(struct irq_desc *desc);

// Requests (request.cpp) and their handler threads (thread.cpp).
extern bool force_irqthreads_key;
irqreturn_t irq_nested_primary_handler(int irq, void *dev_id);
irqreturn_t irq_forced_secondary_handler(int irq, void *dev_id);
// Creates the thread of a threaded action, named "irq/N-name" (with
// secondary, "irq/N-s-name"): 0 or the error.
int setup_irq_thread(struct irqaction *new_action, unsigned int irq, bool secondary);
// Wakes an installed action's threads and waits until they are ready.
void irq_start_threads(struct irq_desc *desc, struct irqaction *action);
// Stops an action's threads and drops their references; wait_inactive
// also waits until their loops have ended.
void irq_stop_threads(struct irqaction *action, bool wait_inactive);

// Chip wrappers, startup and shutdown (chip.cpp).
void mask_irq(struct irq_desc *desc);
void unmask_irq(struct irq_desc *desc);
void unmask_threaded_irq(struct irq_desc *desc);
void irq_enable(struct irq_desc *desc);
void __irq_disable(struct irq_desc *desc, bool mask);
void irq_disable(struct irq_desc *desc);
void irq_percpu_enable(struct irq_desc *desc, unsigned int cpu);
void irq_percpu_disable(struct irq_desc *desc, unsigned int cpu);
int irq_activate(struct irq_desc *desc);
int __irq_startup(struct irq_desc *desc);
int irq_startup(struct irq_desc *desc, bool resend, bool force);
int irq_activate_and_startup(struct irq_desc *desc, bool resend);
void irq_shutdown(struct irq_desc *desc);
void irq_shutdown_and_deactivate(struct irq_desc *desc);
void __irq_do_set_handler(struct irq_desc *desc, irq_flow_handler_t handle, int is_chained, const char *name);

// The handler loop and thread wake-ups (handle.cpp).
irqreturn_t handle_irq_event(struct irq_desc *desc) __must_hold(desc->lock);
irqreturn_t handle_irq_event_percpu(struct irq_desc *desc);
irqreturn_t __handle_irq_event_percpu(struct irq_desc *desc);
void __irq_wake_thread(struct irq_desc *desc, struct irqaction *action);
void wake_threads_waitq(struct irq_desc *desc);

// Line control (manage.cpp).
void __disable_irq(struct irq_desc *desc);
void __enable_irq(struct irq_desc *desc);
int __irq_set_trigger(struct irq_desc *desc, unsigned long flags);
int irq_setup_affinity(struct irq_desc *desc);
int irq_do_set_affinity(struct irq_data *data, const struct cpumask *mask, bool force);
int irq_set_affinity_locked(struct irq_data *data, const struct cpumask *mask, bool force);
void irq_set_thread_affinity(struct irq_desc *desc);
int __irq_get_irqchip_state(struct irq_data *data, enum irqchip_irq_state which, bool *state);
bool __synchronize_hardirq(struct irq_desc *desc, bool sync_chip);

// Spurious detection and resend (spurious.cpp, resend.cpp).
void note_interrupt(struct irq_desc *desc, irqreturn_t action_ret);
// One poll of the lines the detector disabled (the poll timer's work).
void poll_spurious_irqs_pass(void);
extern bool noirqdebug;
extern int irqfixup;
bool irq_wait_for_poll(struct irq_desc *desc) __must_hold(desc->lock);
int check_irq_resend(struct irq_desc *desc, bool inject);
void clear_irq_resend(struct irq_desc *desc);
void irq_resend_init(struct irq_desc *desc);

// Activation through the line's domain (irqdomain_activate.cpp).
int irq_domain_activate_irq(struct irq_data *irq_data, bool reserve);
void irq_domain_deactivate_irq(struct irq_data *irq_data);

// The bad-interrupt dump (debug.cpp).
void print_irq_desc(unsigned int irq, struct irq_desc *desc);
void ack_bad_irq(unsigned int irq);

// /proc/irq and the debugfs view (proc.cpp).
void register_irq_proc(unsigned int irq, struct irq_desc *desc);
void unregister_irq_proc(unsigned int irq, struct irq_desc *desc);
void register_handler_proc(unsigned int irq, struct irqaction *action);
void unregister_handler_proc(unsigned int irq, struct irqaction *action);
void init_irq_proc(void);
void irq_add_debugfs_entry(unsigned int irq, struct irq_desc *desc);
void irq_remove_debugfs_entry(struct irq_desc *desc);

inline struct irq_desc *irq_get_desc_lock(unsigned int irq, unsigned long *flags, unsigned int check)
{
	return __irq_get_desc_lock(irq, flags, false, check);
}
inline void irq_put_desc_unlock(struct irq_desc *desc, unsigned long flags) { __irq_put_desc_unlock(desc, flags, false); }
inline struct irq_desc *irq_get_desc_buslock(unsigned int irq, unsigned long *flags, unsigned int check)
{
	return __irq_get_desc_lock(irq, flags, true, check);
}
inline void irq_put_desc_busunlock(struct irq_desc *desc, unsigned long flags) { __irq_put_desc_unlock(desc, flags, true); }

CXX_BEGIN
// A descriptor looked up and locked for the scope (interrupts saved and
// disabled; with bus, the chip's bus lock around it). Null when missing or
// of the wrong kind.
class [[nodiscard]] desc_guard {
public:
	desc_guard(unsigned int irq, bool bus, unsigned int check) : bus_(bus)
	{
		desc_ = __irq_get_desc_lock(irq, &flags_, bus, check);
	}
	~desc_guard()
	{
		if (desc_)
			__irq_put_desc_unlock(desc_, flags_, bus_);
	}
	desc_guard(const desc_guard &) = delete;
	desc_guard &operator=(const desc_guard &) = delete;
	struct irq_desc *get() const { return desc_; }
	struct irq_desc *operator->() const { return desc_; }
	explicit operator bool() const { return desc_ != nullptr; }

private:
	struct irq_desc *desc_;
	unsigned long flags_ = 0;
	bool bus_;
};

// A setter's body on the locked descriptor: 0, or -EINVAL when the line is
// missing or of the wrong kind.
template <typename Fn> inline int with_desc_locked(unsigned int irq, unsigned int check, Fn fn)
{
	desc_guard desc(irq, false, check);
	if (!desc)
		return -EINVAL;
	fn(desc.get());
	return 0;
}
CXX_END

KERNEL_END
