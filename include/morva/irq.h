// Interrupt chips and the per-line data their operations receive: trigger
// types, line settings, the interrupt state word, the chip record with its
// operations and flags, the flow handlers and the per-line setters.
#pragma once
#include "morva/types.h"
#include "morva/cpumask.h"
#include "morva/irqreturn.h"

// Each chip operation receives a struct irq_data, which describes one controller level of a line
// and leads to that level's chip, its private data and its parent level. State that belongs to the
// line as a whole sits in irq_common_data, reached through the common pointer, so a change made at
// one level is seen at the others. The irqd_* helpers read and update that shared state word,
// while drivers use the setters to attach a chip, a flow handler and data to an interrupt number.
// Two separate bit layouts are in play, IRQ_* for descriptor settings and IRQD_* for the state
// word, and their values are not interchangeable.
KERNEL_BEGIN

struct irq_desc;
struct irq_domain;
struct irqaction;
struct msi_desc;
struct msi_msg;
struct seq_file;
struct module;

// Trigger types.
constexpr unsigned int IRQ_TYPE_NONE = 0x0;
constexpr unsigned int IRQ_TYPE_EDGE_RISING = 0x1;
constexpr unsigned int IRQ_TYPE_EDGE_FALLING = 0x2;
constexpr unsigned int IRQ_TYPE_EDGE_BOTH = IRQ_TYPE_EDGE_RISING | IRQ_TYPE_EDGE_FALLING;
constexpr unsigned int IRQ_TYPE_LEVEL_HIGH = 0x4;
constexpr unsigned int IRQ_TYPE_LEVEL_LOW = 0x8;
// Evaluates to 0xc, so type & IRQ_TYPE_LEVEL_MASK is non-zero for either level polarity and zero
// for a pure edge type such as IRQ_TYPE_EDGE_BOTH (0x3).
constexpr unsigned int IRQ_TYPE_LEVEL_MASK = IRQ_TYPE_LEVEL_HIGH | IRQ_TYPE_LEVEL_LOW;
constexpr unsigned int IRQ_TYPE_SENSE_MASK = IRQ_TYPE_EDGE_BOTH | IRQ_TYPE_LEVEL_MASK;
// Shares its value, 0xf, with the sense mask, so it has to be compared for equality. A bit test
// against it would also match each real trigger type, for example 0x4 & 0xf.
constexpr unsigned int IRQ_TYPE_DEFAULT = IRQ_TYPE_SENSE_MASK;
static_assert(IRQ_TYPE_SENSE_MASK == 0xf);

// Line settings (irq_desc.status).
constexpr unsigned int IRQ_LEVEL = 1u << 8;
// The settings start at bit 8, which leaves the low bits of irq_desc.status for the trigger type
// kept in the same word.
constexpr unsigned int IRQ_PER_CPU = 1u << 9;
constexpr unsigned int IRQ_NOPROBE = 1u << 10;
constexpr unsigned int IRQ_NOREQUEST = 1u << 11;
constexpr unsigned int IRQ_NOAUTOEN = 1u << 12;
constexpr unsigned int IRQ_NO_BALANCING = 1u << 13;
constexpr unsigned int IRQ_MOVE_PCNTXT = 1u << 14;
constexpr unsigned int IRQ_NESTED_THREAD = 1u << 15;
constexpr unsigned int IRQ_NOTHREAD = 1u << 16;
constexpr unsigned int IRQ_PER_CPU_DEVID = 1u << 17;
constexpr unsigned int IRQ_IS_POLLED = 1u << 18;
constexpr unsigned int IRQ_DISABLE_UNLAZY = 1u << 19;
constexpr unsigned int IRQ_HIDDEN = 1u << 20;
constexpr unsigned int IRQ_NO_DEBUG = 1u << 21;
// The names of the line settings without the leading underscore are the
// same bits; the core uses these.
constexpr unsigned int _IRQ_NOPROBE = IRQ_NOPROBE, _IRQ_NOREQUEST = IRQ_NOREQUEST,
		       _IRQ_NOAUTOEN = IRQ_NOAUTOEN, _IRQ_NO_BALANCING = IRQ_NO_BALANCING,
		       _IRQ_MOVE_PCNTXT = IRQ_MOVE_PCNTXT, _IRQ_NESTED_THREAD = IRQ_NESTED_THREAD,
		       _IRQ_NOTHREAD = IRQ_NOTHREAD, _IRQ_PER_CPU_DEVID = IRQ_PER_CPU_DEVID,
		       _IRQ_IS_POLLED = IRQ_IS_POLLED, _IRQ_DISABLE_UNLAZY = IRQ_DISABLE_UNLAZY,
		       _IRQ_HIDDEN = IRQ_HIDDEN, _IRQ_NO_DEBUG = IRQ_NO_DEBUG;
// What irq_modify_status may change (not IRQ_NO_DEBUG: the request path's).
constexpr unsigned int IRQF_MODIFY_MASK = IRQ_TYPE_SENSE_MASK | IRQ_NOPROBE | IRQ_NOREQUEST | IRQ_NOAUTOEN |
	IRQ_MOVE_PCNTXT | IRQ_LEVEL | IRQ_NO_BALANCING | IRQ_NESTED_THREAD | IRQ_NOTHREAD | IRQ_PER_CPU_DEVID |
	IRQ_IS_POLLED | IRQ_DISABLE_UNLAZY | IRQ_HIDDEN | IRQ_PER_CPU;
// The low 0xf is the trigger type and 0x1fff00 is bits 8 to 20, the settings from IRQ_LEVEL to
// IRQ_HIDDEN without a gap. IRQ_NO_DEBUG is bit 21 (0x200000) and so falls outside. Adding a
// setting to the mask means updating this number too.
static_assert(IRQF_MODIFY_MASK == 0x1fff0f);

// Interrupt state word (irq_common_data.state).
constexpr unsigned int IRQD_TRIGGER_MASK = IRQ_TYPE_SENSE_MASK;
// Bit 8 here is a pending affinity change, whereas bit 8 of the descriptor settings is IRQ_LEVEL.
// Likewise per-CPU is bit 11 here and bit 9 there. Only the four trigger bits have the same
// position in both words, so other settings must be translated bit by bit when carried across.
constexpr unsigned int IRQD_SETAFFINITY_PENDING = 1u << 8;
constexpr unsigned int IRQD_ACTIVATED = 1u << 9;
constexpr unsigned int IRQD_NO_BALANCING = 1u << 10;
constexpr unsigned int IRQD_PER_CPU = 1u << 11;
constexpr unsigned int IRQD_AFFINITY_SET = 1u << 12;
constexpr unsigned int IRQD_LEVEL = 1u << 13;
constexpr unsigned int IRQD_WAKEUP_STATE = 1u << 14;
constexpr unsigned int IRQD_MOVE_PCNTXT = 1u << 15;
constexpr unsigned int IRQD_IRQ_DISABLED = 1u << 16;
// Separate from IRQD_IRQ_DISABLED, so the word can record a line as disabled while it is not
// marked masked.
constexpr unsigned int IRQD_IRQ_MASKED = 1u << 17;
constexpr unsigned int IRQD_IRQ_INPROGRESS = 1u << 18;
constexpr unsigned int IRQD_WAKEUP_ARMED = 1u << 19;
constexpr unsigned int IRQD_FORWARDED_TO_VCPU = 1u << 20;
constexpr unsigned int IRQD_AFFINITY_MANAGED = 1u << 21;
constexpr unsigned int IRQD_IRQ_STARTED = 1u << 22;
constexpr unsigned int IRQD_MANAGED_SHUTDOWN = 1u << 23;
constexpr unsigned int IRQD_SINGLE_TARGET = 1u << 24;
constexpr unsigned int IRQD_DEFAULT_TRIGGER_SET = 1u << 25;
constexpr unsigned int IRQD_CAN_RESERVE = 1u << 26;
constexpr unsigned int IRQD_HANDLE_ENFORCE_IRQCTX = 1u << 27;
constexpr unsigned int IRQD_AFFINITY_ON_ACTIVATE = 1u << 28;
constexpr unsigned int IRQD_IRQ_ENABLED_ON_SUSPEND = 1u << 29;
constexpr unsigned int IRQD_RESEND_WHEN_IN_PROGRESS = 1u << 30;
static_assert(IRQD_RESEND_WHEN_IN_PROGRESS == 0x40000000 && IRQD_IRQ_DISABLED == 0x10000);

// Chip flags (irq_chip.flags).
constexpr unsigned long IRQCHIP_SET_TYPE_MASKED = 1ul << 0;
constexpr unsigned long IRQCHIP_EOI_IF_HANDLED = 1ul << 1;
constexpr unsigned long IRQCHIP_MASK_ON_SUSPEND = 1ul << 2;
constexpr unsigned long IRQCHIP_ONOFFLINE_ENABLED = 1ul << 3;
constexpr unsigned long IRQCHIP_SKIP_SET_WAKE = 1ul << 4;
constexpr unsigned long IRQCHIP_ONESHOT_SAFE = 1ul << 5;
constexpr unsigned long IRQCHIP_EOI_THREADED = 1ul << 6;
constexpr unsigned long IRQCHIP_SUPPORTS_LEVEL_MSI = 1ul << 7;
constexpr unsigned long IRQCHIP_SUPPORTS_NMI = 1ul << 8;
constexpr unsigned long IRQCHIP_ENABLE_WAKEUP_ON_SUSPEND = 1ul << 9;
constexpr unsigned long IRQCHIP_AFFINITY_PRE_STARTUP = 1ul << 10;
constexpr unsigned long IRQCHIP_IMMUTABLE = 1ul << 11;

// Results of the set-affinity and set-type operations.
constexpr int IRQ_SET_MASK_OK = 0;
// Success has three values, 0, 1 and 2, so a caller that takes any non-zero result as a failure
// would misread two of them.
constexpr int IRQ_SET_MASK_OK_NOCOPY = 1;
constexpr int IRQ_SET_MASK_OK_DONE = 2;

// Controller line states for the get/set-state operations.
enum irqchip_irq_state {
	IRQCHIP_STATE_PENDING = 0,
	IRQCHIP_STATE_ACTIVE = 1,
	IRQCHIP_STATE_MASKED = 2,
	IRQCHIP_STATE_LINE_LEVEL = 3,
};

// Shared by every chip level of a line.
struct irq_common_data {
	unsigned int state;          // trigger type and IRQD_* bits
	// Held once per line, unlike irq_data.chip_data, which each chip level has for itself.
	void *handler_data;
	struct msi_desc *msi_desc;
	cpumask_t affinity;
	// Kept apart from affinity: irq_data_update_effective_affinity writes this mask and leaves the
	// other one as it was.
	cpumask_t effective_affinity;
	unsigned int ipi_offset;
};

// One chip level of a line; the outermost is embedded in the descriptor.
struct irq_data {
	u32 mask;
	unsigned int irq;
	// The number as the controller knows it, meaningful together with domain; irq is the number
	// that the setters and irq_to_desc take.
	unsigned long hwirq;
	// Must point at the irq_common_data embedded in a descriptor, because irq_data_to_desc applies
	// container_of to this pointer. Starting from common instead of from the irq_data itself is
	// what lets that lookup work from any level, not just the outermost one.
	struct irq_common_data *common;
	struct irq_chip *chip;
	struct irq_domain *domain;
	// The next level of the hierarchy, to which the irq_chip_*_parent operations forward.
	struct irq_data *parent_data;
	void *chip_data;
};

// Some operations may be null, but which ones depends on how the line is used. chained_irq_enter
// and chained_irq_exit check irq_eoi, irq_mask_ack and irq_ack before use, yet call irq_mask and
// irq_unmask unchecked. A chip under a chained handler therefore needs either irq_eoi, or
// irq_unmask together with irq_mask_ack or irq_mask.
struct irq_chip {
	const char *name;
	unsigned int (*irq_startup)(struct irq_data *data);
	void (*irq_shutdown)(struct irq_data *data);
	void (*irq_enable)(struct irq_data *data);
	void (*irq_disable)(struct irq_data *data);
	void (*irq_ack)(struct irq_data *data);
	void (*irq_mask)(struct irq_data *data);
	// When present, chained_irq_enter calls this one operation in place of irq_mask followed by
	// irq_ack, so it has to do the work of both.
	void (*irq_mask_ack)(struct irq_data *data);
	void (*irq_unmask)(struct irq_data *data);
	// Its presence changes the chained bracket: entry then does nothing, the line is not masked,
	// and exit calls this instead of irq_unmask.
	void (*irq_eoi)(struct irq_data *data);
	int (*irq_set_affinity)(struct irq_data *data, const struct cpumask *dest, bool force);
	int (*irq_retrigger)(struct irq_data *data);
	int (*irq_set_type)(struct irq_data *data, unsigned int flow_type);
	int (*irq_set_wake)(struct irq_data *data, unsigned int on);
	void (*irq_bus_lock)(struct irq_data *data);
	// The descriptor lock is a raw spinlock, under which code must not sleep. A controller behind
	// a sleeping bus can record its changes while that lock is held and write them out here, after
	// it is dropped.
	void (*irq_bus_sync_unlock)(struct irq_data *data);
	void (*irq_suspend)(struct irq_data *data);
	void (*irq_resume)(struct irq_data *data);
	void (*irq_pm_shutdown)(struct irq_data *data);
	void (*irq_calc_mask)(struct irq_data *data);
	void (*irq_print_chip)(struct irq_data *data, struct seq_file *p);
	int (*irq_request_resources)(struct irq_data *data);
	void (*irq_release_resources)(struct irq_data *data);
	void (*irq_compose_msi_msg)(struct irq_data *data, struct msi_msg *msg);
	void (*irq_write_msi_msg)(struct irq_data *data, struct msi_msg *msg);
	int (*irq_get_irqchip_state)(struct irq_data *data, enum irqchip_irq_state which, bool *state);
	int (*irq_set_irqchip_state)(struct irq_data *data, enum irqchip_irq_state which, bool state);
	int (*irq_set_vcpu_affinity)(struct irq_data *data, void *vcpu_info);
	void (*ipi_send_single)(struct irq_data *data, unsigned int cpu);
	void (*ipi_send_mask)(struct irq_data *data, const struct cpumask *dest);
	int (*irq_nmi_setup)(struct irq_data *data);
	void (*irq_nmi_teardown)(struct irq_data *data);
	unsigned long flags;
};

// Stored in irq_desc.handle_irq. It gets the whole descriptor, not one level's irq_data, since a
// flow handler also works with the line's actions and counters.
typedef void (*irq_flow_handler_t)(struct irq_desc *desc);

// State-word accessors.
inline unsigned int irqd_state(const struct irq_data *d) { return d->common->state; }
// True when at least one of the given bits is set, not when all of them are; irqd_can_balance
// depends on this.
inline bool irqd_test(const struct irq_data *d, unsigned int bits) { return d->common->state & bits; }
// A plain read, modify and write of a word shared by the whole line. Updates that overlap can lose
// one another's bits, so callers have to serialise them.
inline void irqd_set(struct irq_data *d, unsigned int bits) { d->common->state |= bits; }
inline void irqd_clear(struct irq_data *d, unsigned int bits) { d->common->state &= ~bits; }
inline unsigned int irqd_get_trigger_type(const struct irq_data *d) { return d->common->state & IRQD_TRIGGER_MASK; }
// Replaces the four trigger bits and keeps the rest: state 0x10001 with type 0x4 becomes 0x10000 |
// 0x4 = 0x10004. Bits of type above the mask are dropped. IRQD_LEVEL is not updated here and has
// to be set or cleared separately.
inline void irqd_set_trigger_type(struct irq_data *d, unsigned int type)
{
	d->common->state = (d->common->state & ~IRQD_TRIGGER_MASK) | (type & IRQD_TRIGGER_MASK);
}
inline bool irqd_irq_disabled(const struct irq_data *d) { return irqd_test(d, IRQD_IRQ_DISABLED); }
inline bool irqd_irq_masked(const struct irq_data *d) { return irqd_test(d, IRQD_IRQ_MASKED); }
inline bool irqd_irq_inprogress(const struct irq_data *d) { return irqd_test(d, IRQD_IRQ_INPROGRESS); }
inline bool irqd_is_started(const struct irq_data *d) { return irqd_test(d, IRQD_IRQ_STARTED); }
inline bool irqd_is_activated(const struct irq_data *d) { return irqd_test(d, IRQD_ACTIVATED); }
// Answers from the IRQD_LEVEL bit, not from the trigger type, so the two agree only if whoever
// changes the type maintains both.
inline bool irqd_is_level_type(const struct irq_data *d) { return irqd_test(d, IRQD_LEVEL); }
inline bool irqd_is_per_cpu(const struct irq_data *d) { return irqd_test(d, IRQD_PER_CPU); }
inline bool irqd_affinity_is_managed(const struct irq_data *d) { return irqd_test(d, IRQD_AFFINITY_MANAGED); }
// Either bit alone rules balancing out. With only IRQD_NO_BALANCING (0x400) set, the test against
// 0xc00 gives 0x400, and the result is false.
inline bool irqd_can_balance(const struct irq_data *d) { return !irqd_test(d, IRQD_PER_CPU | IRQD_NO_BALANCING); }
inline unsigned long irqd_to_hwirq(const struct irq_data *d) { return d->hwirq; }
inline struct irq_chip *irq_data_get_irq_chip(const struct irq_data *d) { return d->chip; }
inline void *irq_data_get_irq_chip_data(const struct irq_data *d) { return d->chip_data; }
inline void *irq_data_get_irq_handler_data(const struct irq_data *d) { return d->common->handler_data; }
// Points into the live record instead of returning a copy, so later affinity changes show through
// the pointer.
inline const struct cpumask *irq_data_get_affinity_mask(const struct irq_data *d) { return &d->common->affinity; }
inline const struct cpumask *irq_data_get_effective_affinity_mask(const struct irq_data *d)
{
	return &d->common->effective_affinity;
}
// Copies the mask, so the caller's own may be temporary.
inline void irq_data_update_effective_affinity(struct irq_data *d, const struct cpumask *m)
{
	cpumask_copy(&d->common->effective_affinity, m);
}

// Built-in chips and the action of chained lines.
extern struct irq_chip no_irq_chip;
extern struct irq_chip dummy_irq_chip;
// Serves as a marker by its address: irq_desc_is_chained compares desc->action with it, so there
// must be exactly one such object.
extern struct irqaction chained_action;
void ack_bad(struct irq_data *data);

// Flow handlers.
void handle_level_irq(struct irq_desc *desc);
void handle_edge_irq(struct irq_desc *desc);
void handle_fasteoi_irq(struct irq_desc *desc);
void handle_simple_irq(struct irq_desc *desc);
void handle_untracked_irq(struct irq_desc *desc);
void handle_percpu_irq(struct irq_desc *desc);
void handle_percpu_devid_irq(struct irq_desc *desc);
void handle_fasteoi_nmi(struct irq_desc *desc);
void handle_percpu_devid_fasteoi_nmi(struct irq_desc *desc);
void handle_bad_irq(struct irq_desc *desc);
// Takes an interrupt number, not a descriptor, so it does not fit irq_flow_handler_t and cannot be
// installed as a line's flow handler.
void handle_nested_irq(unsigned int irq);

// Setters (0, or -EINVAL for a missing line).
int irq_set_chip(unsigned int irq, const struct irq_chip *chip);
int irq_set_handler_data(unsigned int irq, void *data);
int irq_set_chip_data(unsigned int irq, void *data);
int irq_set_msi_desc_off(unsigned int irq_base, unsigned int offset, struct msi_desc *entry);
int irq_set_msi_desc(unsigned int irq, struct msi_desc *entry);
// Can return null, and the irq_get_* helpers in irqdesc.h check for that before they follow the
// pointer.
struct irq_data *irq_get_irq_data(unsigned int irq);
// The bits to clear come before the bits to set. Both are unsigned long, so swapping them still
// compiles. With no return value, a caller is not told when the line is missing.
void irq_modify_status(unsigned int irq, unsigned long clr, unsigned long set);
void __irq_set_handler(unsigned int irq, irq_flow_handler_t handle, int is_chained, const char *name);
// Takes the handler and its data in one call. irq_set_chained_handler passes no data, so with that
// one, anything the handler needs should be in place beforehand.
void irq_set_chained_handler_and_data(unsigned int irq, irq_flow_handler_t handle, void *data);
void irq_set_chip_and_handler_name(unsigned int irq, const struct irq_chip *chip, irq_flow_handler_t handle,
				   const char *name);
inline void irq_set_chip_and_handler(unsigned int irq, const struct irq_chip *chip, irq_flow_handler_t handle)
{
	irq_set_chip_and_handler_name(irq, chip, handle, nullptr);
}
inline void irq_set_handler(unsigned int irq, irq_flow_handler_t handle) { __irq_set_handler(irq, handle, 0, nullptr); }
inline void irq_set_chained_handler(unsigned int irq, irq_flow_handler_t handle)
{
	__irq_set_handler(irq, handle, 1, nullptr);
}
inline void irq_set_status_flags(unsigned int irq, unsigned long set) { irq_modify_status(irq, 0, set); }
inline void irq_clear_status_flags(unsigned int irq, unsigned long clr) { irq_modify_status(irq, clr, 0); }
inline void irq_set_noprobe(unsigned int irq) { irq_modify_status(irq, 0, IRQ_NOPROBE); }
// The stored bit is negative, so allowing probing means clearing IRQ_NOPROBE.
inline void irq_set_probe(unsigned int irq) { irq_modify_status(irq, IRQ_NOPROBE, 0); }
int irq_chip_compose_msi_msg(struct irq_data *data, struct msi_msg *msg);
int irq_chip_pm_get(struct irq_data *data);
int irq_chip_pm_put(struct irq_data *data);

// Per-CPU device-identifier lines.
int irq_set_percpu_devid_partition(unsigned int irq, const struct cpumask *affinity);
int irq_set_percpu_devid(unsigned int irq);
int irq_get_percpu_devid_partition(unsigned int irq, struct cpumask *affinity);

// Operations that forward to the parent level of a hierarchy.
void irq_chip_enable_parent(struct irq_data *data);
// The functions in this group have the same signatures as the matching irq_chip members, so a
// stacked controller can put them straight into its chip record for operations it leaves to its
// parent.
void irq_chip_disable_parent(struct irq_data *data);
void irq_chip_ack_parent(struct irq_data *data);
void irq_chip_mask_parent(struct irq_data *data);
void irq_chip_mask_ack_parent(struct irq_data *data);
void irq_chip_unmask_parent(struct irq_data *data);
void irq_chip_eoi_parent(struct irq_data *data);
int irq_chip_set_affinity_parent(struct irq_data *data, const struct cpumask *dest, bool force);
int irq_chip_set_type_parent(struct irq_data *data, unsigned int type);
int irq_chip_set_vcpu_affinity_parent(struct irq_data *data, void *vcpu_info);
int irq_chip_set_wake_parent(struct irq_data *data, unsigned int on);
int irq_chip_request_resources_parent(struct irq_data *data);
void irq_chip_release_resources_parent(struct irq_data *data);
int irq_chip_get_parent_state(struct irq_data *data, enum irqchip_irq_state which, bool *state);
int irq_chip_set_parent_state(struct irq_data *data, enum irqchip_irq_state which, bool val);
int irq_chip_retrigger_hierarchy(struct irq_data *data);

// Affinity descriptor of a range allocation: a mask and whether it is managed.
struct irq_affinity_desc {
	struct cpumask mask;
	// Holds just 0 or 1. Assigning a masked flag directly would lose it, as state &
	// IRQD_AFFINITY_MANAGED yields 0x200000, whose lowest bit is 0; convert to bool first.
	unsigned char is_managed : 1;
};

// The root controller's entry, installed once by its probe.
struct pt_regs;
// gic_handle_irq, bcm2835_handle_irq and bcm2836_arm_irqchip_handle_irq all have the signature
// expected here. There is a single handle_arch_irq pointer, so one root entry is in force at a
// time.
int set_handle_irq(void (*handle_irq)(struct pt_regs *regs));
extern void (*handle_arch_irq)(struct pt_regs *regs);
void generic_handle_arch_irq(struct pt_regs *regs);

KERNEL_END
