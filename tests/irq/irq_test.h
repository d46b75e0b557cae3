// Shared by the interrupt-core tests: a chip that records the operations the
// core calls on it, and a line on it set up through the descriptor API (the
// request path is not needed to attach an action).
#pragma once
#include <gtest/gtest.h>
#include <string>
#include "support/rcu.h"
#include "morva/interrupt.h"
#include "morva/irqdesc.h"
#include "support/irq_core.h"

namespace irq_test {

namespace k = kernel;

// Core state bits, as the core keeps them in istate.
constexpr unsigned IRQS_ONESHOT = 0x0020, IRQS_PENDING = 0x0200;

// Operation names in call order, space separated ("mask ack unmask").
struct recorder {
	std::string calls;
	int set_type_result = 0;
	int set_wake_result = 0;
	int set_affinity_result = k::IRQ_SET_MASK_OK;
	void add(const char *op)
	{
		if (!calls.empty())
			calls += ' ';
		calls += op;
	}
	std::string take()
	{
		std::string s = calls;
		calls.clear();
		return s;
	}
};
inline recorder rec;

inline void rec_ack(k::irq_data *) { rec.add("ack"); }
inline void rec_mask(k::irq_data *) { rec.add("mask"); }
inline void rec_unmask(k::irq_data *) { rec.add("unmask"); }
inline void rec_eoi(k::irq_data *) { rec.add("eoi"); }
inline int rec_set_type(k::irq_data *, unsigned int type)
{
	rec.add(("type" + std::to_string(type)).c_str());
	return rec.set_type_result;
}
inline int rec_set_wake(k::irq_data *, unsigned int on)
{
	rec.add(on ? "wake1" : "wake0");
	return rec.set_wake_result;
}
inline int rec_set_affinity(k::irq_data *d, const k::cpumask *m, bool force)
{
	rec.add(force ? "affinity!" : "affinity");
	if (rec.set_affinity_result != k::IRQ_SET_MASK_OK_NOCOPY)
		k::irq_data_update_effective_affinity(d, m);
	return rec.set_affinity_result;
}

// A chip with acknowledge, mask, unmask and end of interrupt (no combined
// mask-and-acknowledge, no enable or disable: disabling is lazy on it).
inline k::irq_chip recording_chip(unsigned long flags = 0)
{
	k::irq_chip c = {};
	c.name = "rec";
	c.irq_ack = rec_ack;
	c.irq_mask = rec_mask;
	c.irq_unmask = rec_unmask;
	c.irq_eoi = rec_eoi;
	c.irq_set_type = rec_set_type;
	c.irq_set_wake = rec_set_wake;
	c.irq_set_affinity = rec_set_affinity;
	c.flags = flags;
	return c;
}

// A fresh dynamic line on chip with flow handle.
inline unsigned new_line(k::irq_chip *chip, k::irq_flow_handler_t handle)
{
	morva_test::boot_irq_core();
	int irq = k::__irq_alloc_descs(-1, 16, 1, 0, nullptr, nullptr);
	EXPECT_GE(irq, 16);
	k::irq_set_chip_and_handler(unsigned(irq), chip, handle);
	return unsigned(irq);
}

inline k::irq_desc *desc_of(unsigned irq) { return k::irq_to_desc(irq); }
inline bool state(unsigned irq, unsigned bits) { return desc_of(irq)->irq_common_data.state & bits; }

// Delivers the line as a controller driver does: IRQs off, through its
// descriptor's flow handler.
inline int deliver(unsigned irq)
{
	k::irq_guard g;
	return k::generic_handle_irq(irq);
}

// Frees lines and lets their memory go.
inline void free_line(unsigned irq)
{
	k::irq_free_descs(irq, 1);
	morva_test::rcu_barrier();
}

} // namespace irq_test
