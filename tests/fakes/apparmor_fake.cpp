// Stand-in for the path-based security module (see apparmor_fake.h).
#include "fakes/apparmor_fake.h"
#include "morva/security.h"
#include "morva/errno.h"

namespace apparmor_fake {
// The hooks below read its result fields and bump its counters, while tests set and read the same
// object directly; reset() replaces it whole with the defaults from the header.
control ctl;
}

namespace kernel {

int apparmor_enabled = 1;
constexpr struct lsm_blob_sizes apparmor_needs = {
	.cred_bytes = 4, .file_bytes = 12, .backing_file_bytes = 0, .ib_bytes = 0, .inode_bytes = 0,
	.sock_bytes = 8, .superblock_bytes = 0, .ipc_bytes = 0, .key_bytes = 0, .msg_msg_bytes = 0,
	.perf_event_bytes = 0, .task_bytes = 40, .xattr_slots = 0, .tun_dev_bytes = 0, .bdev_bytes = 0,
};
// The descriptor carries the address of this writable copy, so the sizes can change through
// blob_needs; the constexpr original stays intact for reset() to copy back.
struct lsm_blob_sizes apparmor_blob_sizes = apparmor_needs;

static int fake_capable(const struct cred *, struct user_namespace *, int, unsigned int)
{
	apparmor_fake::ctl.capable_calls++;
	return apparmor_fake::ctl.capable_result;
}
static int fake_prctl(int, unsigned long, unsigned long, unsigned long, unsigned long)
{
	apparmor_fake::ctl.prctl_calls++;
	return apparmor_fake::ctl.prctl_result;
}
// Shares cred_alloc_result with fake_cred_prepare, so a test that makes one of the two fail makes
// both fail.
static int fake_cred_alloc_blank(struct cred *, gfp_t) { return apparmor_fake::ctl.cred_alloc_result; }
static int fake_cred_prepare(struct cred *, const struct cred *, gfp_t) { return apparmor_fake::ctl.cred_alloc_result; }
static void fake_cred_free(struct cred *) { apparmor_fake::ctl.cred_free_calls++; }

// The "current" attribute is the label "unconfined".
static int fake_getselfattr(unsigned int attr, struct lsm_ctx *ctx, u32 *size, u32 flags)
{
	if (attr != LSM_ATTR_CURRENT)
		return -EOPNOTSUPP;
	char label[] = "unconfined";
	// sizeof(label) counts the terminating NUL, so 11 bytes go out for the 10 letters.
	int rc = lsm_fill_user_ctx(ctx, size, label, sizeof(label), LSM_ID_APPARMOR, 0);
	// A negative code passes through unchanged; anything else becomes 1, for the one context
	// filled in.
	return rc < 0 ? rc : 1;
}
static int fake_setselfattr(unsigned int attr, struct lsm_ctx *ctx, u32 size, u32 flags)
{
	// Counted before the attribute is checked, so refused calls show up in set_calls too. Only
	// LSM_ATTR_EXEC is accepted, and the context itself is not looked at.
	apparmor_fake::ctl.set_calls++;
	return attr == LSM_ATTR_EXEC ? 0 : -EINVAL;
}

static struct security_hook_list apparmor_hooks[] = {
	LSM_HOOK_INIT(getselfattr, fake_getselfattr),
	LSM_HOOK_INIT(setselfattr, fake_setselfattr),
	LSM_HOOK_INIT(capable, fake_capable),
	LSM_HOOK_INIT(task_prctl, fake_prctl),
	LSM_HOOK_INIT(cred_alloc_blank, fake_cred_alloc_blank),
	LSM_HOOK_INIT(cred_prepare, fake_cred_prepare),
	LSM_HOOK_INIT(cred_free, fake_cred_free),
};

static const struct lsm_id apparmor_lsmid = {.module_name = "apparmor", .module_id = LSM_ID_APPARMOR};

static int apparmor_init(void)
{
	// The hooks are registered before init_result is returned, so they are in place even when a
	// test makes init report an error.
	security_add_hooks(apparmor_hooks, sizeof(apparmor_hooks) / sizeof(apparmor_hooks[0]), &apparmor_lsmid);
	return apparmor_fake::ctl.init_result;
}

DEFINE_LSM(apparmor) = {
	.module_name = "apparmor",
	.order_class = LSM_ORDER_MUTABLE,
	.flag_bits = LSM_FLAG_LEGACY_MAJOR | LSM_FLAG_EXCLUSIVE,
	.enabled_word = &apparmor_enabled,
	.init_fn = apparmor_init,
	.blob_needs = &apparmor_blob_sizes,
};

} // namespace kernel

void apparmor_fake::reset()
{
	kernel::apparmor_enabled = 1;
	kernel::apparmor_blob_sizes = kernel::apparmor_needs;
	ctl = control{};
}
