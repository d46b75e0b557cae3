// The security-module attribute system calls: list the active modules, and
// read or set the calling process's attributes in the module-neutral
// record format.
#include "morva/security.h"
#include "morva/lsm_hooks.h"
#include "morva/uaccess.h"
#include "morva/slab.h"
#include "morva/string.h"
#include "morva/errno.h"
#include "morva/mutex.h"
#include "morva/sched.h"
#include "morva/sched/signal.h"
#include "lsm.h"

// Lets a process list the active modules and read or set its own attributes. Reading passes the
// caller's buffer along the getselfattr lanes, each answer landing after the one before; setting
// copies one record in, checks it and hands it to the module whose id it carries. When reading or
// listing, the user's size word goes in as the room available and comes back as the room needed,
// so a caller told -E2BIG can retry.
KERNEL_BEGIN

u64 lsm_name_to_attr(const char *name)
{
	static constexpr struct {
		const char *name;
		u64 attr;
	} attrs[] = {
		{"current", LSM_ATTR_CURRENT},   {"exec", LSM_ATTR_EXEC}, {"fscreate", LSM_ATTR_FSCREATE},
		{"keycreate", LSM_ATTR_KEYCREATE}, {"prev", LSM_ATTR_PREV}, {"sockcreate", LSM_ATTR_SOCKCREATE},
	};
	for (const auto &a : attrs)
		if (strcmp(name, a.name) == 0)
			return a.attr;
	return LSM_ATTR_UNDEF;
}

int lsm_fill_user_ctx(struct lsm_ctx __user *uctx, u32 *uctx_len, void *val, size_t val_len, u64 id, u64 flags)
{
	// The record length is rounded up to a multiple of four, so a sum of 37 becomes 40 and the
	// next record starts aligned.
	size_t nctx_len = (sizeof(struct lsm_ctx) + val_len + 3) & ~(size_t)3;
	int rc = 0;
	if (nctx_len > *uctx_len) {
		rc = -E2BIG;
		goto out;
	}
	if (uctx) {
		// Zeroed memory keeps the padding after the value from carrying old kernel bytes out to
		// user space.
		auto *nctx = static_cast<struct lsm_ctx *>(kzalloc(nctx_len, GFP_KERNEL));
		if (!nctx) {
			rc = -ENOMEM;
			goto out;
		}
		nctx->id = id;
		nctx->flags = flags;
		nctx->len = nctx_len;
		nctx->ctx_len = val_len;
		memcpy(nctx->ctx, val, val_len);
		if (copy_to_user(uctx, nctx, nctx_len))
			rc = -EFAULT;
		kfree(nctx);
	}
// The length goes back on failure too, which is how a caller learns the size to retry with.
out:
	*uctx_len = (u32)nctx_len;
	return rc;
}

int security_getselfattr(unsigned int attr, struct lsm_ctx __user *uctx, u32 __user *size, u32 flags)
{
	struct lsm_ctx lctx = {};
	u32 left, total = 0, count = 0;
	bool toobig = false, single = false;
	u64 id = 0;
	if (attr == 0 || !size)
		return -EINVAL;
	if (copy_from_user(&left, size, sizeof(left)))
		return -EFAULT;
	if (flags) {
		if (flags != LSM_FLAG_SINGLE || !uctx)
			return -EINVAL;
		if (copy_from_user(&lctx, uctx, sizeof(lctx)))
			return -EFAULT;
		if (lctx.id == LSM_ID_UNDEF)
			return -EINVAL;
		single = true;
		id = lctx.id;
	}
	for (struct lsm_static_call &lane : static_calls_table.getselfattr) {
		if (!lsm_lane_on(*lane.active_key))
			continue;
		if (single && lane.entry->owner->module_id != id)
			continue;
		struct lsm_ctx __user *base = nullptr;
		if (uctx)
			base = reinterpret_cast<struct lsm_ctx __user *>(reinterpret_cast<u8 __user *>(uctx) + total);
		// On the way in entrysize is the room left; on return it is the size of what the module
		// wrote or needs.
		u32 entrysize = left;
		int rc = lane.entry->function.getselfattr(attr, base, &entrysize, flags);
		if (rc == -EOPNOTSUPP) {
			// No such attribute in this module.
			if (single)
				break;
			continue;
		}
		// Too little room does not end the walk, so the total still covers the other modules. With
		// 100 bytes and records of 40 and 80, the second fails, 120 is stored in size and the
		// result is -E2BIG.
		if (rc == -E2BIG) {
			rc = 0;
			left = 0;
			toobig = true;
		} else if (rc < 0) {
			return rc;
		} else {
			left -= entrysize;
		}
		total += entrysize;
		count += rc;
		if (single)
			break;
	}
	if (copy_to_user(size, &total, sizeof(total)))
		return -EFAULT;
	if (toobig)
		return -E2BIG;
	if (count == 0)
		return -EOPNOTSUPP;
	return count;
}

int security_setselfattr(unsigned int attr, struct lsm_ctx __user *uctx, u32 size, u32 flags)
{
	if (flags)
		return -EINVAL;
	if (size < sizeof(struct lsm_ctx))
		return -EINVAL;
	if (size > PAGE_SIZE)
		return -E2BIG;
	auto *lctx = static_cast<struct lsm_ctx *>(kmalloc(size, GFP_KERNEL));
	if (!lctx)
		return -ENOMEM;
	int rc;
	// The record must fit in the bytes copied, and header plus value must fit in the record;
	// comparing the sum with ctx_len itself catches a sum that wraps.
	if (copy_from_user(lctx, uctx, size)) {
		rc = -EFAULT;
	} else if (lctx->len > size || lctx->ctx_len + sizeof(*lctx) < lctx->ctx_len ||
		   lctx->ctx_len + sizeof(*lctx) > lctx->len) {
		rc = -EINVAL;
	} else {
		rc = -EOPNOTSUPP;
		for (struct lsm_static_call &lane : static_calls_table.setselfattr) {
			if (!lsm_lane_on(*lane.active_key) || lane.entry->owner->module_id != lctx->id)
				continue;
			rc = lane.entry->function.setselfattr(attr, lctx, size, 0);
			break;
		}
	}
	kfree(lctx);
	return rc;
}

long sys_lsm_get_self_attr(unsigned int attr, struct lsm_ctx __user *ctx, u32 __user *size, u32 flags)
{
	return security_getselfattr(attr, ctx, size, flags);
}

long sys_lsm_set_self_attr(unsigned int attr, struct lsm_ctx __user *ctx, u32 size, u32 flags)
{
	struct mutex *guard = &current->signal->cred_guard_mutex;
	int rc = mutex_lock_interruptible(guard);
	if (rc)
		return rc;
	rc = security_setselfattr(attr, ctx, size, flags);
	mutex_unlock(guard);
	return rc;
}

long sys_lsm_list_modules(u64 __user *ids, u32 __user *size, u32 flags)
{
	if (flags)
		return -EINVAL;
	u32 total_size = lsm_active_cnt * sizeof(*ids);
	u32 room;
	if (copy_from_user(&room, size, sizeof(room)))
		return -EFAULT;
	// The size is stored before the room is tested. Three modules need 24 bytes, so with room for
	// 16 the caller reads back 24, gets -E2BIG and no ids are written.
	if (copy_to_user(size, &total_size, sizeof(total_size)))
		return -EFAULT;
	if (total_size > room)
		return -E2BIG;
	for (int i = 0; i < lsm_active_cnt; i++) {
		u64 id = lsm_idlist[i]->module_id;
		if (copy_to_user(ids + i, &id, sizeof(id)))
			return -EFAULT;
	}
	return lsm_active_cnt;
}

KERNEL_END
