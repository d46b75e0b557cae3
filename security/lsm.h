// The framework's boot-time state, shared by security.cpp and its hosted
// test seam (security.hosted.cpp).
#pragma once
#include "morva/lsm_hooks.h"
#include "morva/init.h"

KERNEL_BEGIN

struct kmem_cache;

extern const char *chosen_major_lsm;
extern const char *chosen_lsm_order;
extern int lsm_debug;
extern struct lsm_info *lsm_exclusive;
extern struct lsm_info *ordered_lsms[MAX_LSM_COUNT + 1];
extern int last_lsm;
extern int lsm_enabled_true;
extern int lsm_enabled_false;
extern struct kmem_cache *lsm_file_cache;
extern struct kmem_cache *lsm_backing_file_cache;
extern struct kmem_cache *lsm_inode_cache;

// Adds an enabled module's needs to the totals; its record then holds its offsets.
void lsm_set_blob_sizes(struct lsm_blob_sizes *needed);
// The hosted build's reset of the framework (security.hosted.cpp).
void lsm_hosted_reset(void);

// Bounds of the module descriptor tables.
struct lsm_info *lsm_table_begin(void);
struct lsm_info *lsm_table_end(void);
struct lsm_info *early_lsm_table_begin(void);
struct lsm_info *early_lsm_table_end(void);

// A lane is live once a module has filled it.
inline bool lsm_lane_on(const struct lsm_active_key &k) { return READ_ONCE(k.count) > 0; }

// The lanes of one hook walked in slot order through their entries: the
// dispatchers with rules of their own use these.
CXX_BEGIN
template <typename Call>
inline int lsm_walk_int(struct lsm_static_call (&lanes)[MAX_LSM_COUNT], int dflt, Call call)
{
	for (struct lsm_static_call &lane : lanes) {
		if (!lsm_lane_on(*lane.active_key))
			continue;
		int rc = call(lane.entry->function);
		if (rc != dflt)
			return rc;
	}
	return dflt;
}

template <typename Call> inline void lsm_walk_void(struct lsm_static_call (&lanes)[MAX_LSM_COUNT], Call call)
{
	for (struct lsm_static_call &lane : lanes)
		if (lsm_lane_on(*lane.active_key))
			call(lane.entry->function);
}
CXX_END

KERNEL_END
