// Supplementary group lists: immutable, sorted, reference counted.
#include "morva/cred.h"
#include "morva/sched.h"
#include "morva/slab.h"
#include "morva/sort.h"
#include "morva/errno.h"

// Builds a supplementary group list, attaches it to credentials and answers membership questions
// about it. A list starts with one reference from groups_alloc and must be filled and sorted
// before it is installed, because the lookups bisect it. Installing goes through a prepared copy
// of the credentials that is then committed.
KERNEL_BEGIN

struct group_info *groups_alloc(int gidsetsize)
{
	// The cast turns a negative count into a huge one, so this one test rejects both.
	if ((unsigned int)gidsetsize >= (1u << 30))
		return nullptr;
	size_t size = sizeof(struct group_info) + sizeof(kgid_t) * (size_t)gidsetsize;
	struct group_info *gi = static_cast<struct group_info *>(kvmalloc(size, GFP_KERNEL_ACCOUNT));
	if (!gi)
		return nullptr;
	refcount_set(&gi->usage, 1);
	gi->ngroups = gidsetsize;
	return gi;
}

void groups_free(struct group_info *group_info) { kvfree(group_info); }

static int gid_cmp(const void *_a, const void *_b)
{
	unsigned int a = static_cast<const kgid_t *>(_a)->val, b = static_cast<const kgid_t *>(_b)->val;
	// Subtracting would overflow int: 3000000000 - 1 would come out negative, while this gives 1 -
	// 0 = 1.
	return (a > b) - (a < b);
}

void groups_sort(struct group_info *group_info)
{
	sort(group_info->gid, (size_t)group_info->ngroups, sizeof(*group_info->gid), gid_cmp, nullptr);
}

int groups_search(const struct group_info *group_info, kgid_t grp)
{
	if (!group_info)
		return 0;
	// The range is half open. Looking for 24 in {4, 24, 100, 1000}: mid 2 holds 100, so right
	// becomes 2, then mid 1 matches.
	unsigned int left = 0, right = (unsigned int)group_info->ngroups;
	while (left < right) {
		unsigned int mid = (left + right) / 2;
		if (grp.val > group_info->gid[mid].val)
			left = mid + 1;
		else if (grp.val < group_info->gid[mid].val)
			right = mid;
		else
			return 1;
	}
	return 0;
}

void set_groups(struct cred *new_, struct group_info *group_info)
{
	put_group_info(new_->group_info);
	get_group_info(group_info);
	new_->group_info = group_info;
}

int set_current_groups(struct group_info *group_info)
{
	struct cred *new_ = prepare_creds();
	if (!new_)
		return -ENOMEM;
	set_groups(new_, group_info);
	return commit_creds(new_);
}

int in_group_p(kgid_t grp)
{
	const struct cred *cred = current->cred;
	return gid_eq(grp, cred->fsgid) || groups_search(cred->group_info, grp);
}

int in_egroup_p(kgid_t grp)
{
	const struct cred *cred = current->cred;
	return gid_eq(grp, cred->egid) || groups_search(cred->group_info, grp);
}

KERNEL_END
