// Windowed running minimum and maximum: the best value seen over a sliding
// time window, kept with three samples from successive parts of the window.
// Times and the window are in the caller's unit and may wrap.
#pragma once
#include "morva/types.h"

KERNEL_BEGIN

struct minmax_sample {
	u32 t;
	u32 v;
};

struct minmax {
	struct minmax_sample s[3];
};

inline u32 minmax_get(const struct minmax *m) { return m->s[0].v; }

inline u32 minmax_reset(struct minmax *m, u32 t, u32 meas)
{
	struct minmax_sample val = { t, meas };
	m->s[2] = m->s[1] = m->s[0] = val;
	return meas;
}

u32 minmax_running_max(struct minmax *m, u32 win, u32 t, u32 meas);
u32 minmax_running_min(struct minmax *m, u32 win, u32 t, u32 meas);

KERNEL_END
