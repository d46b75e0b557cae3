// Test seam of the hosted build: the framework back to its state before
// security_init, so one test program can boot it with several option sets.
#include "morva/security.h"
#include "morva/slab.h"
#include "morva/sched.h"
#include "morva/string.h"
#include "lsm.h"

// Undoes the boot's work piece by piece: it empties the call lanes, frees the current task's
// blobs, the caches and the name string, then zeroes the ordering state.
KERNEL_BEGIN

void lsm_hosted_reset(void)
{
	// Only pointers to the framework's own two constants are dropped; one that leads to any other
	// variable stays as it is.
	for (struct lsm_info *lsm = lsm_table_begin(); lsm < lsm_table_end(); lsm++)
		if (lsm->enabled_word == &lsm_enabled_true || lsm->enabled_word == &lsm_enabled_false)
			lsm->enabled_word = nullptr;
	// The loop walks the whole table as one flat array of lanes, so this hook has to be the
	// table's first member.
	struct lsm_static_call *lanes = &static_calls_table.binder_set_context_mgr[0];
	for (int i = 0; i < LSM_HOOK_COUNT * MAX_LSM_COUNT; i++) {
		lanes[i].entry = nullptr;
		lanes[i].call_key->func.lsm_func_addr = nullptr;
		lanes[i].active_key->count = 0;
	}
	struct cred *cred = const_cast<struct cred *>(current->cred);
	kfree(cred->security);
	cred->security = nullptr;
	kfree(current->security);
	current->security = nullptr;
	struct kmem_cache **caches[] = {&lsm_file_cache, &lsm_backing_file_cache, &lsm_inode_cache};
	for (struct kmem_cache **c : caches) {
		if (*c)
			kmem_cache_destroy(*c);
		*c = nullptr;
	}
	kfree(lsm_names);
	lsm_names = nullptr;
	lsm_active_cnt = 0;
	memset(lsm_idlist, 0, sizeof(lsm_idlist));
	memset(ordered_lsms, 0, sizeof(ordered_lsms));
	last_lsm = 0;
	lsm_exclusive = nullptr;
	memset(&blob_sizes, 0, sizeof(blob_sizes));
	chosen_major_lsm = nullptr;
	chosen_lsm_order = nullptr;
	lsm_debug = 0;
}

KERNEL_END
