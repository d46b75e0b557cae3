// rcuref_t slow paths: saturation, released objects and the last put.
#include "morva/rcuref.h"
#include "morva/panic.h"

KERNEL_BEGIN

CXX_BEGIN
namespace {
bool warned_saturated, warned_imbalance;
} // namespace
CXX_END

bool rcuref_get_slowpath(rcuref_t *ref)
{
	unsigned int cnt = (unsigned int)atomic_read(&ref->refcnt);
	if (cnt >= RCUREF_RELEASED) {
		// Undo the racing increment: keep the value mid-zone.
		atomic_set(&ref->refcnt, (int)RCUREF_DEAD);
		return false;
	}
	if (cnt > RCUREF_MAXREF) {
		if (!warned_saturated) {
			warned_saturated = true;
			warn_slowpath_fmt("lib/rcuref", __LINE__, TAINT_WARN, "rcuref saturated - leaking memory");
		}
		atomic_set(&ref->refcnt, (int)RCUREF_SATURATED);
	}
	return true;
}

bool rcuref_put_slowpath(rcuref_t *ref, unsigned int cnt)
{
	if (likely(cnt == RCUREF_NOREF)) {
		// The last reference went; only one of racing puts wins the marking.
		int expected = (int)RCUREF_NOREF;
		if (!atomic_try_cmpxchg_release(&ref->refcnt, &expected, (int)RCUREF_DEAD))
			return false;
		smp_mb(); // acquire
		return true;
	}
	if (cnt >= RCUREF_RELEASED) {
		if (!warned_imbalance) {
			warned_imbalance = true;
			warn_slowpath_fmt("lib/rcuref", __LINE__, TAINT_WARN, "rcuref - imbalanced put()");
		}
		atomic_set(&ref->refcnt, (int)RCUREF_DEAD);
		return false;
	}
	if (cnt > RCUREF_MAXREF)
		atomic_set(&ref->refcnt, (int)RCUREF_SATURATED);
	return false;
}

KERNEL_END
