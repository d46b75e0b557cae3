// What an interrupt handler answers; the answers of a line's handlers are
// OR-ed, so 3 means one handled and one woke its thread.
#pragma once
#include "morva/linkage.h"

KERNEL_BEGIN

enum irqreturn {
	IRQ_NONE = 0,
	IRQ_HANDLED = 1 << 0,
	IRQ_WAKE_THREAD = 1 << 1,
};
typedef enum irqreturn irqreturn_t;

constexpr irqreturn_t IRQ_RETVAL(bool handled) { return handled ? IRQ_HANDLED : IRQ_NONE; }

KERNEL_END
