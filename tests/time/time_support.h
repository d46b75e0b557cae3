// Shared by the time tests: a counter the test moves by hand, installed as
// the timekeeper's clock source, and the vDSO page the timekeeper writes.
#pragma once
#include "morva/clocksource.h"
#include "morva/container_of.h"
#include "morva/gfp.h"
#include "morva/mm.h"
#include "morva/timekeeping.h"
#include "morva/vdso/datapage.h"
#include "../../kernel/time/timekeeping_internal.h"

namespace timetest {

struct manual_counter {
	kernel::clocksource cs{};
	kernel::u64 count = 0;
};

inline kernel::u64 manual_read(kernel::clocksource *cs) { return container_of(cs, manual_counter, cs)->count; }

// Conversion factors computed as registration would, without listing it.
inline void manual_setup(manual_counter &m, const char *name, kernel::u32 hz, int bits, kernel::u64 start,
			 int mode = kernel::VDSO_CLOCKMODE_NONE)
{
	m.cs = {};
	m.cs.read = manual_read;
	m.cs.mask = CLOCKSOURCE_MASK(bits);
	m.cs.name = name;
	m.cs.rating = 100;
	m.cs.flags = CLOCK_SOURCE_IS_CONTINUOUS | CLOCK_SOURCE_VALID_FOR_HRES;
	m.cs.vdso_clock_mode = (kernel::vdso_clock_mode)mode;
	kernel::__clocksource_update_freq_scale(&m.cs, 1, hz);
	m.count = start;
}

inline void ensure_vdso_page()
{
	if (!kernel::vdso_data)
		kernel::vdso_data = (struct kernel::vdso_data *)kernel::get_zeroed_page(GFP_KERNEL);
}

// Boots timekeeping on the jiffies clock and switches it to m.
inline void boot_on(manual_counter &m)
{
	ensure_vdso_page();
	kernel::timekeeping_init();
	kernel::timekeeping_notify(&m.cs);
}

inline const kernel::timekeeper &tk() { return *kernel::timekeeper_live(); }

} // namespace timetest
