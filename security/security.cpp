// The security framework: the module order decided at boot from "lsm=" and
// "security=", the installation of each module's hooks into the dispatch
// lanes, the dispatchers (generated from security/lsm_hooks.tbl, plus those
// with rules of their own), and the per-object blobs.
#include "morva/mm.h"
#include "morva/security.h"
#include "morva/lsm_hooks.h"
#include "morva/init.h"
#include "morva/printk.h"
#include "morva/panic.h"
#include "morva/slab.h"
#include "morva/sprintf.h"
#include "morva/string.h"
#include "morva/errno.h"
#include "morva/sched.h"
#include "lsm.h"

#ifdef MORVA_HOSTED
// Decides at boot which security modules run and in what order, then routes hook calls to them.
// security_init turns the descriptor table into ordered_lsms, adds up the blob needs of the
// enabled modules, creates the caches and the running task's blobs, and only then runs the init
// functions. Hooks given to security_add_hooks each take the first free lane, and the dispatchers
// walk the lanes in that order. The totals in blob_sizes have to be final before objects get their
// blobs, because modules find their data by offsets into them.
extern "C" kernel::lsm_info __start_morva_lsm_info[] __attribute__((weak));
// Weak symbols let a hosted program without any module descriptors link; both bounds are then null
// and the table loops end at once.
extern "C" kernel::lsm_info __stop_morva_lsm_info[] __attribute__((weak));
#endif

// Inode-based dispatchers ask whether an inode is private to its file
// system; they exist once the file systems do.
#if __has_include("morva/fs.h")
#include "morva/fs.h"
#define LSM_HAVE_VFS 1
KERNEL_BEGIN
inline bool lsm_inode_private(const struct inode *inode) { return inode && IS_PRIVATE(inode); }
KERNEL_END
#else
#define LSM_HAVE_VFS 0
#endif

KERNEL_BEGIN

#ifndef MORVA_HOSTED
extern struct lsm_info __start_lsm_info[], __end_lsm_info[];
extern struct lsm_info __start_early_lsm_info[], __end_early_lsm_info[];
#endif

struct lsm_info *lsm_table_begin(void)
{
#ifdef MORVA_HOSTED
	return __start_morva_lsm_info;
#else
	return __start_lsm_info;
#endif
}

struct lsm_info *lsm_table_end(void)
{
#ifdef MORVA_HOSTED
	return __stop_morva_lsm_info;
#else
	return __end_lsm_info;
#endif
}

// No module starts early in this system.
struct lsm_info *early_lsm_table_begin(void)
{
#ifdef MORVA_HOSTED
	return nullptr;
#else
	return __start_early_lsm_info;
#endif
}

struct lsm_info *early_lsm_table_end(void)
{
#ifdef MORVA_HOSTED
	return nullptr;
#else
	return __end_early_lsm_info;
#endif
}

// Stops the build when the hook table gains or loses an entry and this number is not changed with
// it.
static_assert(LSM_HOOK_COUNT == 255, "the hook table lists every hook once");

static constexpr char builtin_lsm_order[] = "";

const char *chosen_major_lsm;
const char *chosen_lsm_order;
int lsm_debug;
struct lsm_info *lsm_exclusive;
// The extra element stays null and ends the list: append_ordered_lsm refuses to go past
// MAX_LSM_COUNT, and the loops here run until they meet a null pointer.
struct lsm_info *ordered_lsms[MAX_LSM_COUNT + 1];
int last_lsm;
// Shared words for modules that have no switch of their own. Many descriptors may point at them,
// so their values must not be changed; set_enabled moves the pointer instead.
int lsm_enabled_true = 1;
int lsm_enabled_false = 0;
struct kmem_cache *lsm_file_cache;
struct kmem_cache *lsm_backing_file_cache;
struct kmem_cache *lsm_inode_cache;

// While modules are being prepared these are running totals; afterwards they are the sizes used
// for allocating blobs.
struct lsm_blob_sizes blob_sizes;
// Comma-separated names, null until the first one is added. lsm_append frees the old string when
// it grows the list, so a saved copy of this pointer can go stale.
char *lsm_names;
int lsm_active_cnt;
// The first lsm_active_cnt entries are valid. They point at the modules' own id records, which
// must therefore stay in place.
const struct lsm_id *lsm_idlist[MAX_LSM_COUNT];

#define init_debug(...)                      \
	do {                                 \
		if (lsm_debug)               \
			pr_info(__VA_ARGS__); \
	} while (0)

static __init int choose_major_lsm(char *str)
{
	// Only the pointer is kept, so the option text has to outlive the parsing in security_init.
	chosen_major_lsm = str;
	return 1;
}
__setup("security=", choose_major_lsm);

static __init int choose_lsm_order(char *str)
{
	chosen_lsm_order = str;
	return 1;
}
__setup("lsm=", choose_lsm_order);

static __init int enable_debug(char *str)
{
	lsm_debug = 1;
	return 1;
}
__setup("lsm.debug", enable_debug);

// A descriptor with no word yet counts as disabled.
static bool is_enabled(const struct lsm_info *lsm) { return lsm->enabled_word && *lsm->enabled_word; }

// A module with its own word has that word written, so the module sees the decision too. One with
// no word, or with a shared one, is pointed at the shared word for the new state, which leaves
// other modules untouched.
static void set_enabled(struct lsm_info *lsm, bool enabled)
{
	if (!lsm->enabled_word)
		lsm->enabled_word = enabled ? &lsm_enabled_true : &lsm_enabled_false;
	else if (lsm->enabled_word == &lsm_enabled_true || lsm->enabled_word == &lsm_enabled_false)
		lsm->enabled_word = enabled ? &lsm_enabled_true : &lsm_enabled_false;
	else
		*lsm->enabled_word = enabled;
}

static bool exists_ordered_lsm(const struct lsm_info *lsm)
{
	for (struct lsm_info **check = ordered_lsms; *check; check++)
		if (*check == lsm)
			return true;
	return false;
}

// Adds a module once: a repeated name in the option keeps its first position. A module with no
// decision yet becomes enabled, while one already switched off stays off though it takes a place
// in the list.
static void append_ordered_lsm(struct lsm_info *lsm, const char *from)
{
	if (exists_ordered_lsm(lsm))
		return;
	if (WARN(last_lsm == MAX_LSM_COUNT, "%s: out of LSM static calls!?\n", from))
		return;
	if (!lsm->enabled_word)
		lsm->enabled_word = &lsm_enabled_true;
	ordered_lsms[last_lsm++] = lsm;
	init_debug("LSM: %s ordered: %s (%s)\n", from, lsm->module_name, is_enabled(lsm) ? "enabled" : "disabled");
}

// Turns a module's need into its offset and grows the total, rounding the start up to four. With a
// total of 8, a need of 6 gets offset 8 and makes the total 14; a following need of 4 gets offset
// 16 and makes it 20. A need of zero or less is left as it is.
static void lsm_set_blob_size(int *need, int *lbs)
{
	if (*need <= 0)
		return;
	int offset = (*lbs + 3) & ~3;
	*lbs = offset + *need;
	*need = offset;
}

// Overwrites the needs with offsets, so it must run once per record; a second run would take the
// offsets for sizes.
void lsm_set_blob_sizes(struct lsm_blob_sizes *needed)
{
	if (!needed)
		return;
	lsm_set_blob_size(&needed->cred_bytes, &blob_sizes.cred_bytes);
	lsm_set_blob_size(&needed->file_bytes, &blob_sizes.file_bytes);
	lsm_set_blob_size(&needed->backing_file_bytes, &blob_sizes.backing_file_bytes);
	lsm_set_blob_size(&needed->ib_bytes, &blob_sizes.ib_bytes);
	// Every inode blob starts with the framework's RCU callback record.
	if (needed->inode_bytes > 0 && blob_sizes.inode_bytes == 0)
		blob_sizes.inode_bytes = sizeof(struct callback_head);
	lsm_set_blob_size(&needed->inode_bytes, &blob_sizes.inode_bytes);
	lsm_set_blob_size(&needed->ipc_bytes, &blob_sizes.ipc_bytes);
	lsm_set_blob_size(&needed->key_bytes, &blob_sizes.key_bytes);
	lsm_set_blob_size(&needed->msg_msg_bytes, &blob_sizes.msg_msg_bytes);
	lsm_set_blob_size(&needed->perf_event_bytes, &blob_sizes.perf_event_bytes);
	lsm_set_blob_size(&needed->sock_bytes, &blob_sizes.sock_bytes);
	lsm_set_blob_size(&needed->superblock_bytes, &blob_sizes.superblock_bytes);
	lsm_set_blob_size(&needed->task_bytes, &blob_sizes.task_bytes);
	lsm_set_blob_size(&needed->tun_dev_bytes, &blob_sizes.tun_dev_bytes);
	lsm_set_blob_size(&needed->xattr_slots, &blob_sizes.xattr_slots);
	lsm_set_blob_size(&needed->bdev_bytes, &blob_sizes.bdev_bytes);
}
// Eight is a multiple of four, so the first module with an inode need gets offset 8, right behind
// the callback record.
static_assert(sizeof(struct callback_head) == 8);

// Settles whether a module runs, and reserves blob space only if it does. Order matters for
// exclusive modules: the first enabled one in the list claims lsm_exclusive and later ones are
// switched off.
static void prepare_lsm(struct lsm_info *lsm)
{
	bool enabled = is_enabled(lsm);
	if (enabled && (lsm->flag_bits & LSM_FLAG_EXCLUSIVE) && lsm_exclusive) {
		init_debug("LSM: exclusive disabled: %s\n", lsm->module_name);
		enabled = false;
	}
	// The result is written back because initialize_lsm and the boot message ask is_enabled again
	// later.
	set_enabled(lsm, enabled);
	if (!enabled)
		return;
	if ((lsm->flag_bits & LSM_FLAG_EXCLUSIVE) && !lsm_exclusive) {
		init_debug("LSM: exclusive chosen:   %s\n", lsm->module_name);
		lsm_exclusive = lsm;
	}
	lsm_set_blob_sizes(lsm->blob_needs);
}

static void initialize_lsm(struct lsm_info *lsm)
{
	if (!is_enabled(lsm))
		return;
	init_debug("LSM: initializing %s\n", lsm->module_name);
	int ret = lsm->init_fn();
	// A failing init function only causes a warning; the module's blob space stays reserved and
	// the boot goes on.
	WARN(ret, "%s failed to initialize: %d\n", lsm->module_name, ret);
}

// Builds ordered_lsms in stages: first-class modules, the named mutable ones in the order given,
// the security= choice, then last-class modules. With f first, z last and a and b mutable, the
// order "b,a" gives f, b, a, z. Modules left out of the list end up disabled.
static void ordered_lsm_parse(const char *order, const char *origin)
{
	for (struct lsm_info *lsm = lsm_table_begin(); lsm < lsm_table_end(); lsm++)
		if (lsm->order_class == LSM_ORDER_FIRST)
			append_ordered_lsm(lsm, "  first");

	// This comes before the names are read because append_ordered_lsm enables only modules with no
	// decision yet; a legacy major module switched off here stays off even if the order names it.
	if (chosen_major_lsm) {
		for (struct lsm_info *lsm = lsm_table_begin(); lsm < lsm_table_end(); lsm++) {
			if ((lsm->flag_bits & LSM_FLAG_LEGACY_MAJOR) && strcmp(lsm->module_name, chosen_major_lsm) != 0) {
				set_enabled(lsm, false);
				init_debug("LSM: security=%s disabled: %s (only one legacy major LSM)\n", chosen_major_lsm,
					   lsm->module_name);
			}
		}
	}

	// strsep cuts up the string it reads, so it works on a copy. sep keeps the start for kfree
	// while next moves on, and if the copy fails no names are read.
	char *sep = kstrdup(order, GFP_KERNEL);
	char *next = sep;
	char *name;
	while (next && (name = strsep(&next, ",")) != nullptr) {
		bool found = false;
		for (struct lsm_info *lsm = lsm_table_begin(); lsm < lsm_table_end(); lsm++) {
			if (strcmp(lsm->module_name, name) == 0) {
				if (lsm->order_class == LSM_ORDER_MUTABLE)
					append_ordered_lsm(lsm, origin);
				// A first- or last-class module named in the order counts as found, though its
				// place comes from its class and not from the list.
				found = true;
			}
		}
		if (!found)
			init_debug("LSM: %s ignored: %s (not built into kernel)\n", origin, name);
	}

	// A security= module that the order did not name is still added, after the named ones.
	if (chosen_major_lsm) {
		for (struct lsm_info *lsm = lsm_table_begin(); lsm < lsm_table_end(); lsm++) {
			if (exists_ordered_lsm(lsm))
				continue;
			if (strcmp(lsm->module_name, chosen_major_lsm) == 0)
				append_ordered_lsm(lsm, "security=");
		}
	}

	for (struct lsm_info *lsm = lsm_table_begin(); lsm < lsm_table_end(); lsm++)
		if (lsm->order_class == LSM_ORDER_LAST)
			append_ordered_lsm(lsm, "   last");

	for (struct lsm_info *lsm = lsm_table_begin(); lsm < lsm_table_end(); lsm++) {
		if (exists_ordered_lsm(lsm))
			continue;
		set_enabled(lsm, false);
		init_debug("LSM: %s skipped: %s (not in requested order)\n", origin, lsm->module_name);
	}
	kfree(sep);
}

// Adds a name unless it is already the last one, so a module that registers hooks in several calls
// in a row is listed once. "a,b" plus "b" stays the same; "a,b" plus "c" becomes "a,b,c". If
// memory runs out the old list is kept.
static int lsm_append(const char *name, char **result)
{
	if (*result) {
		const char *last = strrchr(*result, ',');
		last = last ? last + 1 : *result;
		if (strcmp(last, name) == 0)
			return 0;
		char *cat = kasprintf(GFP_KERNEL, "%s,%s", *result, name);
		if (!cat)
			return -ENOMEM;
		kfree(*result);
		*result = cat;
		return 0;
	}
	*result = kstrdup(name, GFP_KERNEL);
	return *result ? 0 : -ENOMEM;
}

// Takes the first free lane of the hook, so registration order becomes call order. The list
// element itself is stored in the lane and must stay in memory.
static void lsm_static_call_init(struct security_hook_list *hl)
{
	for (int slot = 0; slot < MAX_LSM_COUNT; slot++) {
		struct lsm_static_call *lane = &hl->lanes[slot];
		if (lane->entry)
			continue;
		lane->call_key->func = hl->function;
		lane->entry = hl;
		// The count is raised last because walkers test it before they follow the entry pointer.
		WRITE_ONCE(lane->active_key->count, lane->active_key->count + 1);
		return;
	}
	panic("%s - Ran out of static slots.\n", __func__);
}

// Records the module's id and installs its hooks. Only the latest id is compared, so a module
// making several calls should make them in a row to be counted once.
void security_add_hooks(struct security_hook_list *hooks, int count, const struct lsm_id *lsmid)
{
	if (lsm_active_cnt == 0 || lsm_idlist[lsm_active_cnt - 1] != lsmid) {
		if (lsm_active_cnt >= MAX_LSM_COUNT)
			panic("%s Too many LSMs registered.\n", __func__);
		lsm_idlist[lsm_active_cnt++] = lsmid;
	}
	for (int i = 0; i < count; i++) {
		hooks[i].owner = lsmid;
		lsm_static_call_init(&hooks[i]);
	}
	// Names need the allocator. For modules started before it is up, security_init adds the names
	// later.
	if (slab_is_available() && lsm_append(lsmid->module_name, &lsm_names) < 0)
		panic("%s - Cannot get early memory.\n", __func__);
}

// Gives a zeroed blob, or a null pointer and success when no module needs space, so a null blob is
// not an error in itself.
int lsm_blob_alloc(void **dest, size_t size, gfp_t gfp)
{
	if (size == 0) {
		*dest = nullptr;
		return 0;
	}
	*dest = kzalloc(size, gfp);
	return *dest ? 0 : -ENOMEM;
}

static int lsm_cred_alloc(struct cred *cred, gfp_t gfp)
{
	return lsm_blob_alloc(&cred->security, blob_sizes.cred_bytes, gfp);
}

static int lsm_task_alloc(struct task_struct *task)
{
	return lsm_blob_alloc(&task->security, blob_sizes.task_bytes, GFP_KERNEL);
}

static struct kmem_cache *lsm_blob_cache(const char *name, int size)
{
	// With no space needed there is no cache and the pointer stays null. SLAB_PANIC stops the boot
	// if creation fails, so the callers need no check.
	return size ? kmem_cache_create(name, size, 0, SLAB_PANIC, nullptr) : nullptr;
}

static void report_blob_sizes(void)
{
	init_debug("LSM: cred blob size       = %d\n", blob_sizes.cred_bytes);
	init_debug("LSM: file blob size       = %d\n", blob_sizes.file_bytes);
	init_debug("LSM: lsm_backing_file_cache\t = %d\n", blob_sizes.backing_file_bytes);
	init_debug("LSM: ib blob size         = %d\n", blob_sizes.ib_bytes);
	init_debug("LSM: inode blob size      = %d\n", blob_sizes.inode_bytes);
	init_debug("LSM: ipc blob size        = %d\n", blob_sizes.ipc_bytes);
	init_debug("LSM: key blob size        = %d\n", blob_sizes.key_bytes);
	init_debug("LSM: msg_msg blob size    = %d\n", blob_sizes.msg_msg_bytes);
	init_debug("LSM: sock blob size       = %d\n", blob_sizes.sock_bytes);
	init_debug("LSM: superblock blob size = %d\n", blob_sizes.superblock_bytes);
	init_debug("LSM: perf event blob size = %d\n", blob_sizes.perf_event_bytes);
	init_debug("LSM: task blob size       = %d\n", blob_sizes.task_bytes);
	init_debug("LSM: tun device blob size = %d\n", blob_sizes.tun_dev_bytes);
	init_debug("LSM: xattr slots          = %d\n", blob_sizes.xattr_slots);
	init_debug("LSM: bdev blob size       = %d\n", blob_sizes.bdev_bytes);
}

// Early modules follow table order and are not put in ordered_lsms: each is prepared and started
// before the next is looked at. One without a decision is enabled.
__init int early_security_init(void)
{
	for (struct lsm_info *lsm = early_lsm_table_begin(); lsm < early_lsm_table_end(); lsm++) {
		if (!lsm->enabled_word)
			lsm->enabled_word = &lsm_enabled_true;
		prepare_lsm(lsm);
		initialize_lsm(lsm);
	}
	return 0;
}

__init int security_init(void)
{
	init_debug("LSM: legacy security=%s\n", chosen_major_lsm ? chosen_major_lsm : " *unspecified*");
	init_debug("LSM:   CONFIG_LSM=%s\n", builtin_lsm_order);
	init_debug("LSM: boot arg lsm=%s\n", chosen_lsm_order ? chosen_lsm_order : " *unspecified*");

	for (struct lsm_info *lsm = early_lsm_table_begin(); lsm < early_lsm_table_end(); lsm++) {
		init_debug("LSM:   early started: %s (%s)\n", lsm->module_name, is_enabled(lsm) ? "enabled" : "disabled");
		if (lsm->enabled_word)
			lsm_append(lsm->module_name, &lsm_names);
	}

	if (chosen_lsm_order) {
		if (chosen_major_lsm) {
			pr_warn("LSM: security=%s is ignored because it is superseded by lsm=%s\n", chosen_major_lsm,
				chosen_lsm_order);
			// Clearing the name is what makes lsm= win, as ordered_lsm_parse applies its security=
			// rules whenever it is set.
			chosen_major_lsm = nullptr;
		}
		ordered_lsm_parse(chosen_lsm_order, "cmdline");
	} else {
		ordered_lsm_parse(builtin_lsm_order, "builtin");
	}

	// Every module in the list is prepared before any is started, so the totals are complete when
	// the caches and blobs below are sized from them.
	for (struct lsm_info **lsm = ordered_lsms; *lsm; lsm++)
		prepare_lsm(*lsm);

	pr_info("LSM: initializing lsm=");
	const char *sep = "";
	for (struct lsm_info *lsm = early_lsm_table_begin(); lsm < early_lsm_table_end(); lsm++) {
		if (is_enabled(lsm)) {
			pr_cont("%s%s", sep, lsm->module_name);
			sep = ",";
		}
	}
	for (struct lsm_info **lsm = ordered_lsms; *lsm; lsm++) {
		if (is_enabled(*lsm)) {
			pr_cont("%s%s", sep, (*lsm)->module_name);
			sep = ",";
		}
	}
	pr_cont("\n");

	report_blob_sizes();

	lsm_file_cache = lsm_blob_cache("lsm_file_cache", blob_sizes.file_bytes);
	lsm_backing_file_cache = lsm_blob_cache("lsm_backing_file_cache", blob_sizes.backing_file_bytes);
	lsm_inode_cache = lsm_blob_cache("lsm_inode_cache", blob_sizes.inode_bytes);

	// The running task and its credentials already exist, so their blobs are made directly,
	// without the allocation hooks, and before a module's init function could look for its data
	// there.
	if (lsm_cred_alloc(const_cast<struct cred *>(current->cred), GFP_KERNEL))
		panic("%s: Early cred alloc failed.\n", "lsm_early_cred");
	if (lsm_task_alloc(current))
		panic("%s: Early task alloc failed.\n", "lsm_early_task");

	for (struct lsm_info **lsm = ordered_lsms; *lsm; lsm++)
		initialize_lsm(*lsm);
	return 0;
}

// ---- Blobs --------------------------------------------------------------

int security_cred_alloc_blank(struct cred *cred, gfp_t gfp)
{
	int rc = lsm_cred_alloc(cred, gfp);
	if (rc)
		return rc;
	rc = lsm_walk_int(static_calls_table.cred_alloc_blank, 0,
			  [&](const union security_list_options &f) { return f.cred_alloc_blank(cred, gfp); });
	// The walk stops at the first refusal, yet clean-up offers the credentials to all cred_free
	// hooks. A hook may thus see a zeroed blob its module has not filled in.
	if (unlikely(rc))
		security_cred_free(cred);
	return rc;
}

void security_cred_free(struct cred *cred)
{
	// Credentials whose preparation failed before their blob was made.
	if (unlikely(!cred->security))
		return;
	lsm_walk_void(static_calls_table.cred_free, [&](const union security_list_options &f) { f.cred_free(cred); });
	kfree(cred->security);
	// With the pointer cleared, a second call returns early instead of freeing the blob twice.
	cred->security = nullptr;
}

int security_prepare_creds(struct cred *new_, const struct cred *old, gfp_t gfp)
{
	int rc = lsm_cred_alloc(new_, gfp);
	if (rc)
		return rc;
	rc = lsm_walk_int(static_calls_table.cred_prepare, 0,
			  [&](const union security_list_options &f) { return f.cred_prepare(new_, old, gfp); });
	if (unlikely(rc))
		security_cred_free(new_);
	return rc;
}

int security_task_alloc(struct task_struct *task, u64 clone_flags)
{
	int rc = lsm_task_alloc(task);
	if (rc)
		return rc;
	rc = lsm_walk_int(static_calls_table.task_alloc, 0,
			  [&](const union security_list_options &f) { return f.task_alloc(task, clone_flags); });
	// As with credentials, task_free hooks can run for modules whose task_alloc hook was not
	// reached.
	if (unlikely(rc))
		security_task_free(task);
	return rc;
}

void security_task_free(struct task_struct *task)
{
	lsm_walk_void(static_calls_table.task_free, [&](const union security_list_options &f) { f.task_free(task); });
	kfree(task->security);
	task->security = nullptr;
}

int security_tun_dev_alloc_security(void **security)
{
	int rc = lsm_blob_alloc(security, blob_sizes.tun_dev_bytes, GFP_KERNEL);
	if (rc)
		return rc;
	rc = lsm_walk_int(static_calls_table.tun_dev_alloc_security, 0,
			  [&](const union security_list_options &f) { return f.tun_dev_alloc_security(*security); });
	// No free hook is walked here, so a module that refuses has to release whatever it attached
	// itself; only the blob is freed.
	if (unlikely(rc)) {
		kfree(*security);
		*security = nullptr;
	}
	return rc;
}

void security_tun_dev_free_security(void *security) { kfree(security); }

// ---- Dispatchers with rules of their own --------------------------------

int security_task_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4, unsigned long arg5)
{
	// -ENOSYS means that no module knows the option. Answers of -ENOSYS, 0 and -EPERM give -EPERM,
	// while 0 followed by -ENOSYS stays 0; the first answer that is neither ends the walk.
	int rc = -ENOSYS;
	for (struct lsm_static_call &lane : static_calls_table.task_prctl) {
		if (!lsm_lane_on(*lane.active_key))
			continue;
		int thisrc = lane.entry->function.task_prctl(option, arg2, arg3, arg4, arg5);
		if (thisrc != -ENOSYS) {
			rc = thisrc;
			if (thisrc != 0)
				break;
		}
	}
	return rc;
}

// Whether pages more may be committed: the administrator's reserve stays
// open only while every module agrees (a module answering 0 or less keeps
// it from the caller).
int security_vm_enough_memory_mm(struct mm_struct *mm, long pages)
{
	// With no live lane the flag stays 1, and the decision rests with __vm_enough_memory alone.
	int cap_sys_admin = 1;
	for (struct lsm_static_call &lane : static_calls_table.vm_enough_memory) {
		if (!lsm_lane_on(*lane.active_key))
			continue;
		if (lane.entry->function.vm_enough_memory(mm, pages) <= 0) {
			cap_sys_admin = 0;
			break;
		}
	}
	return __vm_enough_memory(mm, pages, cap_sys_admin);
}

// File mappings: there are no files to map yet, so no module is asked.
int security_mmap_file(struct file *file, unsigned long prot, unsigned long flags) { return 0; }

void security_cred_getsecid(const struct cred *c, u32 *secid)
{
	*secid = 0;
	// All live lanes are called on the same word, so a later module that writes it replaces an
	// earlier answer; with no module it stays 0.
	lsm_walk_void(static_calls_table.cred_getsecid,
		      [&](const union security_list_options &f) { f.cred_getsecid(c, secid); });
}

void security_current_getsecid_subj(u32 *secid)
{
	*secid = 0;
	lsm_walk_void(static_calls_table.current_getsecid_subj,
		      [&](const union security_list_options &f) { f.current_getsecid_subj(secid); });
}

void security_task_getsecid_obj(struct task_struct *p, u32 *secid)
{
	*secid = 0;
	lsm_walk_void(static_calls_table.task_getsecid_obj,
		      [&](const union security_list_options &f) { f.task_getsecid_obj(p, secid); });
}

void security_ipc_getsecid(struct kern_ipc_perm *ipcp, u32 *secid)
{
	*secid = 0;
	lsm_walk_void(static_calls_table.ipc_getsecid,
		      [&](const union security_list_options &f) { f.ipc_getsecid(ipcp, secid); });
}

int security_secctx_to_secid(const char *secdata, u32 seclen, u32 *secid)
{
	*secid = 0;
	return lsm_walk_int(static_calls_table.secctx_to_secid, 0,
			    [&](const union security_list_options &f) { return f.secctx_to_secid(secdata, seclen, secid); });
}

int security_key_getsecurity(struct key *key, char **buffer)
{
	*buffer = nullptr;
	// With no module the result is 0 and the buffer null, so callers must check the buffer as well
	// as the result.
	return lsm_walk_int(static_calls_table.key_getsecurity, 0,
			    [&](const union security_list_options &f) { return f.key_getsecurity(key, buffer); });
}

int security_fs_context_parse_param(struct fs_context *fc, struct fs_parameter *param)
{
	// One module accepting the parameter is enough: 0 and then -ENOPARAM gives 0. Any other error
	// is returned at once, even after a module has accepted.
	int rc = -ENOPARAM;
	for (struct lsm_static_call &lane : static_calls_table.fs_context_parse_param) {
		if (!lsm_lane_on(*lane.active_key))
			continue;
		int trc = lane.entry->function.fs_context_parse_param(fc, param);
		if (trc == 0)
			rc = 0;
		else if (trc != -ENOPARAM)
			return trc;
	}
	return rc;
}

void security_free_mnt_opts(void **mnt_opts)
{
	if (!*mnt_opts)
		return;
	lsm_walk_void(static_calls_table.sb_free_mnt_opts,
		      [&](const union security_list_options &f) { f.sb_free_mnt_opts(*mnt_opts); });
	*mnt_opts = nullptr;
}

int security_sb_set_mnt_opts(struct super_block *sb, void *mnt_opts, unsigned long kern_flags,
			     unsigned long *set_kern_flags)
{
	// Options that no module is there to take are an error, while having none is fine. Once a lane
	// answers, its result replaces this default, and the first nonzero one ends the walk.
	int rc = mnt_opts ? -EOPNOTSUPP : 0;
	for (struct lsm_static_call &lane : static_calls_table.sb_set_mnt_opts) {
		if (!lsm_lane_on(*lane.active_key))
			continue;
		rc = lane.entry->function.sb_set_mnt_opts(sb, mnt_opts, kern_flags, set_kern_flags);
		if (rc)
			break;
	}
	return rc;
}

// The first lane of the given module (any module for id 0) answers.
CXX_BEGIN
template <typename Call> static int lsm_pick_module(struct lsm_static_call (&lanes)[MAX_LSM_COUNT], u64 lsmid, Call call)
{
	for (struct lsm_static_call &lane : lanes) {
		if (!lsm_lane_on(*lane.active_key))
			continue;
		if (lsmid != 0 && lsmid != lane.entry->owner->module_id)
			continue;
		// Only the first matching lane is asked, and its answer is final even if it is an error.
		// -EINVAL from below means that no live lane matched.
		return call(lane.entry->function);
	}
	return -EINVAL;
}
CXX_END

int security_getprocattr(struct task_struct *p, u64 lsmid, const char *name, char **value)
{
	return lsm_pick_module(static_calls_table.getprocattr, lsmid,
			       [&](const union security_list_options &f) { return f.getprocattr(p, name, value); });
}

int security_setprocattr(u64 lsmid, const char *name, void *value, size_t size)
{
	return lsm_pick_module(static_calls_table.setprocattr, lsmid,
			       [&](const union security_list_options &f) { return f.setprocattr(name, value, size); });
}

#include "lsm_dispatch.inc"

KERNEL_END
