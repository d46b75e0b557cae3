// The group-list and per-user entry points for bench_groups, built with the
// kernel's ABI: plain arguments only.
#include "morva/cred.h"

namespace shim {

void *groups_make(unsigned int n, const unsigned int *gids)
{
	kernel::group_info *gi = kernel::groups_alloc((int)n);
	for (unsigned int i = 0; i < n; i++)
		gi->gid[i] = {gids[i]};
	return gi;
}
void groups_fill(void *gi, unsigned int n, const unsigned int *gids)
{
	for (unsigned int i = 0; i < n; i++)
		static_cast<kernel::group_info *>(gi)->gid[i] = {gids[i]};
}
void groups_sort(void *gi) { kernel::groups_sort(static_cast<kernel::group_info *>(gi)); }
int groups_search(void *gi, unsigned int gid) { return kernel::groups_search(static_cast<kernel::group_info *>(gi), {gid}); }
void groups_free(void *gi) { kernel::groups_free(static_cast<kernel::group_info *>(gi)); }

void uid_init() { kernel::uid_cache_init(); }
void *uid_alloc(unsigned int uid) { return kernel::alloc_uid({uid}); }
// A lookup as its users make it: find, then drop the reference.
bool uid_lookup(unsigned int uid)
{
	kernel::user_struct *u = kernel::find_user({uid});
	if (!u)
		return false;
	kernel::free_uid(u);
	return true;
}

} // namespace shim
