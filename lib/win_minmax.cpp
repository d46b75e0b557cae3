// Windowed running minimum/maximum. The best sample is replaced when it ages
// out of the window; the second and third samples are refreshed a quarter
// and a half window in, so that a replacement is always at hand.
#include "morva/win_minmax.h"

KERNEL_BEGIN

static u32 minmax_subwin_update(struct minmax *m, u32 win, const struct minmax_sample *val)
{
	u32 dt = val->t - m->s[0].t;

	if (dt > win) {
		// The best sample left the window: promote the others.
		m->s[0] = m->s[1];
		m->s[1] = m->s[2];
		m->s[2] = *val;
		if (val->t - m->s[0].t > win) {
			m->s[0] = m->s[1];
			m->s[1] = m->s[2];
			m->s[2] = *val;
		}
	} else if (m->s[1].t == m->s[0].t && dt > win / 4) {
		m->s[2] = m->s[1] = *val;
	} else if (m->s[2].t == m->s[1].t && dt > win / 2) {
		m->s[2] = *val;
	}
	return m->s[0].v;
}

u32 minmax_running_max(struct minmax *m, u32 win, u32 t, u32 meas)
{
	struct minmax_sample val = { t, meas };

	if (meas >= m->s[0].v || t - m->s[2].t > win)
		return minmax_reset(m, t, meas);
	if (meas >= m->s[1].v)
		m->s[2] = m->s[1] = val;
	else if (meas >= m->s[2].v)
		m->s[2] = val;
	return minmax_subwin_update(m, win, &val);
}

u32 minmax_running_min(struct minmax *m, u32 win, u32 t, u32 meas)
{
	struct minmax_sample val = { t, meas };

	if (meas <= m->s[0].v || t - m->s[2].t > win)
		return minmax_reset(m, t, meas);
	if (meas <= m->s[1].v)
		m->s[2] = m->s[1] = val;
	else if (meas <= m->s[2].v)
		m->s[2] = val;
	return minmax_subwin_update(m, win, &val);
}

KERNEL_END
