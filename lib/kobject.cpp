// Kernel objects and sets: naming, the parent chain, sysfs directories and
// the release order on the last reference.
#include "morva/kobject.h"
#include "morva/bug.h"
#include "morva/errno.h"
#include "morva/gfp.h"
#include "morva/panic.h"
#include "morva/printk.h"
#include "morva/slab.h"
#include "morva/sprintf.h"
#include "morva/string.h"

// Manages counted objects that appear as sysfs directories. kobject_init sets the count to one;
// the add calls then set the name, take references on the parent and the kset, and create the
// directory. __kobject_del undoes the add, either through kobject_del or from kobject_cleanup,
// which the last kobject_put runs and which then calls the type's release, frees the name and
// drops the parent. A kset is an object with a locked list of members. The last part keeps a table
// of namespace operations under its own spinlock.
KERNEL_BEGIN

void dump_stack_lvl(const char *log_lvl);

namespace {

// Membership holds a reference on the kset, so the set outlives its members; kobj_kset_leave gives
// it back.
void kobj_kset_join(struct kobject *kobj)
{
	if (!kobj->kset)
		return;
	kset_get(kobj->kset);
	spin_guard g(&kobj->kset->list_lock);
	list_add_tail(&kobj->entry, &kobj->kset->list);
}

void kobj_kset_leave(struct kobject *kobj)
{
	if (!kobj->kset)
		return;
	{
		// The guard's scope ends before kset_put, which may drop the last reference and free the
		// kset together with the lock.
		spin_guard g(&kobj->kset->list_lock);
		list_del_init(&kobj->entry);
	}
	kset_put(kobj->kset);
}

// Leaves name, parent, kset and ktype as they are. kset_create_and_add depends on this, since it
// fills them in before kset_register gets here.
void kobject_init_internal(struct kobject *kobj)
{
	kref_init(&kobj->kref);
	INIT_LIST_HEAD(&kobj->entry);
	kobj->state_in_sysfs = 0;
	kobj->state_add_uevent_sent = 0;
	kobj->state_remove_uevent_sent = 0;
	kobj->state_initialized = 1;
}

// Children may only be tagged with a registered network namespace type.
// Kept out of line: its fatal checks must not pin the directory code in
// images that never use it.
__attribute__((noinline)) void check_child_ns_type(const struct kobj_ns_type_operations *ops)
{
	BUG_ON(ops->type <= KOBJ_NS_TYPE_NONE);
	BUG_ON(ops->type >= KOBJ_NS_TYPES);
	BUG_ON(!kobj_ns_type_registered(ops->type));
}

// Creates the directory and the type's default files; if the files fail, the directory is removed
// again. Nothing after the kernfs_get returns an error, so that reference needs no unwinding here
// and is dropped in __kobject_del.
int create_dir(struct kobject *kobj)
{
	const struct kobj_type *ktype = kobj->ktype;
	int error = sysfs_create_dir_ns(kobj, kobject_namespace(kobj));
	if (error)
		return error;
	if (ktype && ktype->default_groups) {
		error = sysfs_create_groups(kobj, ktype->default_groups);
		if (error) {
			sysfs_remove_dir(kobj);
			return error;
		}
	}
	// Held until deletion so the directory outlives a racing removal.
	kernfs_get(kobj->sd);

	const struct kobj_ns_type_operations *ops = kobj_child_ns_ops(kobj);
	if (ops) {
		check_child_ns_type(ops);
		sysfs_enable_ns(kobj->sd);
	}
	return 0;
}

// Expects the name to be set, and kobj->parent and kobj->kset to hold the caller's wishes. On
// success the object owns a reference on its parent and on its kset; on failure both are given
// back, but the name stays.
int kobject_add_internal(struct kobject *kobj)
{
	if (!kobj)
		return -ENOENT;
	if (!kobj->name || !kobj->name[0]) {
		WARN(1, "kobject: (%p): attempted to be registered with empty name!\n", kobj);
		return -EINVAL;
	}

	struct kobject *parent = kobject_get(kobj->parent);
	if (kobj->kset) {
		// Without a parent of its own, a member goes below the directory of its kset.
		if (!parent)
			parent = kobject_get(&kobj->kset->kobj);
		kobj_kset_join(kobj);
		kobj->parent = parent;
	}

	int error = create_dir(kobj);
	if (error) {
		kobj_kset_leave(kobj);
		kobject_put(parent);
		kobj->parent = nullptr;
		if (error == -EEXIST)
			pr_err("kobject: %s failed for %s with -EEXIST, don't try to register things with the same name in the same directory.\n",
			       "kobject_add_internal", kobject_name(kobj));
		else
			pr_err("kobject: %s failed for %s (error: %d parent: %s)\n", "kobject_add_internal",
			       kobject_name(kobj), error, parent ? kobject_name(parent) : "'none'");
		return error;
	}
	kobj->state_in_sysfs = 1;
	return 0;
}

// The parent is only stored here; kobject_add_internal takes the reference.
int kobject_add_varg(struct kobject *kobj, struct kobject *parent, const char *fmt, va_list vargs)
{
	int retval = kobject_set_name_vargs(kobj, fmt, vargs);
	if (retval) {
		pr_err("kobject: can not set name properly!\n");
		return retval;
	}
	kobj->parent = parent;
	return kobject_add_internal(kobj);
}

// Removal from the hierarchy; returns the former parent, whose reference
// the caller still holds.
struct kobject *__kobject_del(struct kobject *kobj)
{
	// Saved up front so that the kernfs_put below does not depend on what sysfs_remove_dir leaves
	// in kobj->sd.
	struct kernfs_node *sd = kobj->sd;
	const struct kobj_type *ktype = kobj->ktype;

	if (ktype && ktype->default_groups)
		sysfs_remove_groups(kobj, ktype->default_groups);

	// Nobody has said "remove" yet: tell user space the object is gone.
	if (kobj->state_add_uevent_sent && !kobj->state_remove_uevent_sent)
		kobject_uevent(kobj, KOBJ_REMOVE);

	sysfs_remove_dir(kobj);
	kernfs_put(sd);

	kobj->state_in_sysfs = 0;
	kobj_kset_leave(kobj);
	struct kobject *parent = kobj->parent;
	kobj->parent = nullptr;
	return parent;
}

// Runs once the count is zero. The parent is dropped last, so it still exists while the child's
// release runs.
void kobject_cleanup(struct kobject *kobj)
{
	struct kobject *parent = kobj->parent;
	const struct kobj_type *t = kobj->ktype;
	const char *name = kobj->name;

	if (kobj->state_in_sysfs) {
		// __kobject_del hands back the parent reference; it is dropped
		// after the release below.
		parent = __kobject_del(kobj);
	} else {
		// An object outside sysfs holds no parent reference: it was either given back on deletion
		// or never taken, so a put here would be one too many.
		parent = nullptr;
	}
	if (t && t->release)
		t->release(kobj);
	// The release may have freed kobj; the name was remembered above.
	kfree_const(name);
	kobject_put(parent);
}

void kobject_release(struct kref *kref) { kobject_cleanup(container_of(kref, struct kobject, kref)); }

void dynamic_kobj_release(struct kobject *kobj) { kfree(kobj); }

void kset_release(struct kobject *kobj) { kfree(container_of(kobj, struct kset, kobj)); }

// Counts a slash and the name for each level, plus the NUL: "bc" below "a" gives 1 + 3 + 2 = 6 for
// "/a/bc". A level without a name makes the result 0.
int get_kobj_path_length(const struct kobject *kobj)
{
	int length = 1;
	const struct kobject *parent = kobj;
	do {
		if (!kobject_name(parent))
			return 0;
		length += (int)strlen(kobject_name(parent)) + 1;
		parent = parent->parent;
	} while (parent);
	return length;
}

// Fills the buffer from the back, because the walk goes from the object up to the root. For
// "/a/bc" and length 6, "bc" lands at 3, its slash at 2, "a" at 1 and the last slash at 0.
int fill_kobj_path(const struct kobject *kobj, char *path, int length)
{
	--length; // the terminating NUL stays
	for (const struct kobject *parent = kobj; parent; parent = parent->parent) {
		int cur = (int)strlen(kobject_name(parent));
		length -= cur;
		// The names no longer fit the measured length; kobject_get_path then measures again.
		if (length <= 0)
			return -EINVAL;
		memcpy(path + length, kobject_name(parent), cur);
		*(path + --length) = '/';
	}
	return 0;
}

// Old path as "DEVPATH_OLD=..." for the move event; null on failure.
char *devpath_old_string(struct kobject *kobj)
{
	char *devpath = kobject_get_path(kobj, GFP_KERNEL);
	if (!devpath)
		return nullptr;
	// The prefix takes 12 bytes and the NUL one, so 15 extra bytes are enough.
	size_t len = strlen(devpath) + 15;
	char *s = static_cast<char *>(kmalloc(len, GFP_KERNEL));
	if (s)
		snprintf(s, len, "DEVPATH_OLD=%s", devpath);
	kfree(devpath);
	return s;
}

} // namespace

const struct sysfs_ops kobj_sysfs_ops = {kobj_attr_show, kobj_attr_store};

const struct kobj_type dynamic_kobj_ktype = {dynamic_kobj_release, &kobj_sysfs_ops, nullptr, nullptr, nullptr,
					     nullptr};

const struct kobj_type kset_ktype = {kset_release, &kobj_sysfs_ops, nullptr, nullptr, nullptr, kset_get_ownership};

// The tag that tells equal names in different namespaces apart. It needs both sides: the parent's
// type must separate its children by namespace, and the object's own type must supply the tag.
// Otherwise the result is null.
const void *kobject_namespace(const struct kobject *kobj)
{
	const struct kobj_ns_type_operations *ns_ops = kobj_ns_ops(kobj);
	if (!ns_ops || ns_ops->type == KOBJ_NS_TYPE_NONE)
		return nullptr;
	if (!kobj->ktype || !kobj->ktype->namespace_)
		return nullptr;
	return kobj->ktype->namespace_(kobj);
}

// Both ids start as 0, so a type without the hook, or a hook that writes nothing, leaves the
// object owned by root.
void kobject_get_ownership(const struct kobject *kobj, kuid_t *uid, kgid_t *gid)
{
	*uid = kuid_t{0};
	*gid = kgid_t{0};
	if (kobj->ktype && kobj->ktype->get_ownership)
		kobj->ktype->get_ownership(kobj, uid, gid);
}

// Returns an allocated string that the caller frees, or null when a name is missing or memory runs
// out.
char *kobject_get_path(const struct kobject *kobj, gfp_t gfp_mask)
{
	char *path;
	int len;
retry:
	len = get_kobj_path_length(kobj);
	if (len == 0)
		return nullptr;
	// The zeroed buffer supplies the terminating NUL, which fill_kobj_path never writes.
	path = static_cast<char *>(kzalloc(len, gfp_mask));
	if (!path)
		return nullptr;
	if (fill_kobj_path(kobj, path, len)) {
		kfree(path);
		// The parent chain is read without a lock, so a rename between measuring and filling can
		// make the path longer than the buffer.
		goto retry;
	}
	return path;
}

// A null fmt keeps a name that is already there. The old name is freed only once the new one is
// complete, so a failure leaves the object as it was.
int kobject_set_name_vargs(struct kobject *kobj, const char *fmt, va_list vargs)
{
	if (kobj->name && !fmt)
		return 0;
	const char *s = kvasprintf_const(GFP_KERNEL, fmt, vargs);
	if (!s)
		return -ENOMEM;
	// A '/' would split the sysfs path; store it as '!'.
	if (strchr(s, '/')) {
		// Replaced in a copy, because kvasprintf_const may return a constant string that must not
		// be written to. That is also why names are freed with kfree_const.
		char *t = kstrdup(s, GFP_KERNEL);
		kfree_const(s);
		if (!t)
			return -ENOMEM;
		strreplace(t, '/', '!');
		s = t;
	}
	kfree_const(kobj->name);
	kobj->name = s;
	return 0;
}

int kobject_set_name(struct kobject *kobj, const char *fmt, ...)
{
	va_list vargs;
	va_start(vargs, fmt);
	int retval = kobject_set_name_vargs(kobj, fmt, vargs);
	va_end(vargs);
	return retval;
}

// Reports errors only through the log, as it returns nothing. A second init is logged but still
// carried out, which resets the count to one and empties the list entry.
void kobject_init(struct kobject *kobj, const struct kobj_type *ktype)
{
	const char *err_str;
	if (!kobj) {
		err_str = "invalid kobject pointer!";
		goto error;
	}
	if (!ktype) {
		err_str = "must have a ktype to be initialized properly!\n";
		goto error;
	}
	if (kobj->state_initialized) {
		pr_err("kobject: kobject (%p): tried to init an initialized object, something is seriously wrong.\n",
		       kobj);
		dump_stack_lvl(KERN_ERR);
	}
	kobject_init_internal(kobj);
	kobj->ktype = ktype;
	return;
error:
	pr_err("kobject: kobject (%p): %s\n", kobj, err_str);
	dump_stack_lvl(KERN_ERR);
}

// On failure the caller still owns the object and drops it with kobject_put, which also frees a
// name set here.
int kobject_add(struct kobject *kobj, struct kobject *parent, const char *fmt, ...)
{
	if (!kobj)
		return -EINVAL;
	if (!kobj->state_initialized) {
		pr_err("kobject: kobject '%s' (%p): tried to add an uninitialized object, something is seriously wrong.\n",
		       kobject_name(kobj), kobj);
		dump_stack_lvl(KERN_ERR);
		return -EINVAL;
	}
	va_list args;
	va_start(args, fmt);
	int retval = kobject_add_varg(kobj, parent, fmt, args);
	va_end(args);
	return retval;
}

// The object is initialised even when the add fails, so the caller must then use kobject_put and
// not free it directly.
int kobject_init_and_add(struct kobject *kobj, const struct kobj_type *ktype, struct kobject *parent,
			 const char *fmt, ...)
{
	kobject_init(kobj, ktype);
	va_list args;
	va_start(args, fmt);
	int retval = kobject_add_varg(kobj, parent, fmt, args);
	va_end(args);
	return retval;
}

// Only an object with a parent can be renamed. The extra reference keeps it alive until the move
// event has been sent.
int kobject_rename(struct kobject *kobj, const char *new_name)
{
	int error = 0;
	const char *devpath_string = nullptr;
	const char *dup_name = nullptr, *name;
	char *envp[2];

	kobj = kobject_get(kobj);
	if (!kobj)
		return -EINVAL;
	if (!kobj->parent) {
		kobject_put(kobj);
		return -EINVAL;
	}

	// Built before the rename, because the event must carry the path that is about to disappear.
	devpath_string = devpath_old_string(kobj);
	if (!devpath_string) {
		error = -ENOMEM;
		goto out;
	}
	// dup_name always names the string to free at out: the new copy if the sysfs rename fails, the
	// old name once it has succeeded.
	name = dup_name = kstrdup_const(new_name, GFP_KERNEL);
	if (!name) {
		error = -ENOMEM;
		goto out;
	}
	error = sysfs_rename_dir_ns(kobj, new_name, kobject_namespace(kobj));
	if (error)
		goto out;

	// Install the new name; the old one is freed below.
	dup_name = kobj->name;
	kobj->name = name;

	envp[0] = const_cast<char *>(devpath_string);
	envp[1] = nullptr;
	kobject_uevent_env(kobj, KOBJ_MOVE, envp);
out:
	// Every exit drops the reference and frees what was built.
	kfree_const(dup_name);
	kfree(devpath_string);
	kobject_put(kobj);
	return error;
}

// Takes a reference on the new parent first and drops the old parent's only after the directory
// has moved, so the object is never without a held parent on the way.
int kobject_move(struct kobject *kobj, struct kobject *new_parent)
{
	int error;
	struct kobject *old_parent;
	char *devpath_string = nullptr;
	char *envp[2];

	kobj = kobject_get(kobj);
	if (!kobj)
		return -EINVAL;
	new_parent = kobject_get(new_parent);
	// As in kobject_add_internal, a member without a given parent goes below its kset.
	if (!new_parent && kobj->kset)
		new_parent = kobject_get(&kobj->kset->kobj);

	devpath_string = devpath_old_string(kobj);
	if (!devpath_string) {
		error = -ENOMEM;
		goto out;
	}
	error = sysfs_move_dir_ns(kobj, new_parent, kobject_namespace(kobj));
	if (error)
		goto out;
	old_parent = kobj->parent;
	kobj->parent = new_parent;
	new_parent = nullptr; // its reference now belongs to kobj
	kobject_put(old_parent);
	envp[0] = devpath_string;
	envp[1] = nullptr;
	kobject_uevent_env(kobj, KOBJ_MOVE, envp);
out:
	// Drops the new parent's reference on the error paths; after a successful move the pointer is
	// null and this does nothing.
	kobject_put(new_parent);
	kobject_put(kobj);
	kfree(devpath_string);
	return error;
}

// Takes the object out of sysfs and its kset but leaves the caller's reference, so the memory
// stays until the matching kobject_put.
void kobject_del(struct kobject *kobj)
{
	if (!kobj)
		return;
	struct kobject *parent = __kobject_del(kobj);
	kobject_put(parent);
}

struct kobject *kobject_get(struct kobject *kobj)
{
	if (kobj) {
		if (!kobj->state_initialized)
			WARN(1, "kobject: '%s' (%p): is not initialized, yet kobject_get() is being called.\n",
			     kobject_name(kobj), kobj);
		kref_get(&kobj->kref);
	}
	return kobj;
}

// For finding an object through a list that holds no reference: one whose count has reached zero
// is on its way to release and must not be revived.
struct kobject *kobject_get_unless_zero(struct kobject *kobj)
{
	if (!kobj)
		return nullptr;
	if (!kref_get_unless_zero(&kobj->kref))
		kobj = nullptr;
	return kobj;
}

void kobject_put(struct kobject *kobj)
{
	if (kobj) {
		if (!kobj->state_initialized)
			WARN(1, "kobject: '%s' (%p): is not initialized, yet kobject_put() is being called.\n",
			     kobject_name(kobj), kobj);
		kref_put(&kobj->kref, kobject_release);
	}
}

struct kobject *kobject_create_and_add(const char *name, struct kobject *parent)
{
	auto *kobj = static_cast<struct kobject *>(kzalloc(sizeof(struct kobject), GFP_KERNEL));
	if (!kobj)
		return nullptr;
	kobject_init(kobj, &dynamic_kobj_ktype);
	int retval = kobject_add(kobj, parent, "%s", name);
	if (retval) {
		pr_warn("kobject: %s: kobject_add error: %d\n", "kobject_create_and_add", retval);
		// A put and not a kfree, so that the name is freed along with the object through
		// dynamic_kobj_release.
		kobject_put(kobj);
		return nullptr;
	}
	return kobj;
}

void kset_init(struct kset *k)
{
	kobject_init_internal(&k->kobj);
	INIT_LIST_HEAD(&k->list);
	spin_lock_init(&k->list_lock);
}

// Serves attributes embedded in a struct kobj_attribute only, since it steps from attr to the
// structure around it. A missing show handler gives -EIO, as a missing store does below.
ssize_t kobj_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
	struct kobj_attribute *kattr = container_of(attr, struct kobj_attribute, attr);
	if (!kattr->show)
		return -EIO;
	return kattr->show(kobj, kattr, buf);
}

ssize_t kobj_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t count)
{
	struct kobj_attribute *kattr = container_of(attr, struct kobj_attribute, attr);
	if (!kattr->store)
		return -EIO;
	return kattr->store(kobj, kattr, buf, count);
}

// Name and ktype must be set beforehand. The add event goes out last, when the directory already
// exists.
int kset_register(struct kset *k)
{
	if (!k)
		return -EINVAL;
	if (!k->kobj.ktype) {
		pr_err("kobject: must have a ktype to be initialized properly!\n");
		return -EINVAL;
	}
	kset_init(k);
	int err = kobject_add_internal(&k->kobj);
	if (err) {
		// The name is freed here, but the kset itself stays with the caller, which is why
		// kset_create_and_add frees only k afterwards.
		kfree_const(k->kobj.name);
		k->kobj.name = nullptr;
		return err;
	}
	kobject_uevent(&k->kobj, KOBJ_ADD);
	return 0;
}

void kset_unregister(struct kset *k)
{
	if (!k)
		return;
	kobject_del(&k->kobj);
	// May be the last reference, and kset_release then frees k, so k must not be used after this
	// call.
	kobject_put(&k->kobj);
}

// Returns the member with a reference the caller must put, or null.
struct kobject *kset_find_obj(struct kset *kset, const char *name)
{
	spin_guard g(&kset->list_lock);
	for (struct list_head *p = kset->list.next; p != &kset->list; p = p->next) {
		struct kobject *k = container_of(p, struct kobject, entry);
		// A member stays listed after its count reaches zero, until kobject_cleanup takes it off
		// the list. Such a match ends the search with null.
		if (kobject_name(k) && !strcmp(kobject_name(k), name))
			return kobject_get_unless_zero(k);
	}
	return nullptr;
}

// Inherits from the parent. For nested sets this climbs until a type has other rules; without a
// parent the zero ids from kobject_get_ownership remain.
void kset_get_ownership(const struct kobject *kobj, kuid_t *uid, kgid_t *gid)
{
	if (kobj->parent)
		kobject_get_ownership(kobj->parent, uid, gid);
}

struct kset *kset_create_and_add(const char *name, const struct kset_uevent_ops *uevent_ops,
				 struct kobject *parent_kobj)
{
	auto *k = static_cast<struct kset *>(kzalloc(sizeof(struct kset), GFP_KERNEL));
	if (!k)
		return nullptr;
	if (kobject_set_name(&k->kobj, "%s", name)) {
		kfree(k);
		return nullptr;
	}
	k->uevent_ops = uevent_ops;
	k->kobj.parent = parent_kobj;
	// Set before kset_register, which refuses a kset without a type. This type makes the last put
	// free k.
	k->kobj.ktype = &kset_ktype;
	k->kobj.kset = nullptr;
	if (kset_register(k)) {
		kfree(k);
		return nullptr;
	}
	return k;
}

// Namespace type registry.
namespace {
constinit spinlock_t kobj_ns_type_lock = {};
constinit const struct kobj_ns_type_operations *kobj_ns_ops_tbl[KOBJ_NS_TYPES] __guarded_by(kobj_ns_type_lock) = {};

// Both bounds are excluded: KOBJ_NS_TYPE_NONE stands for no namespace, and KOBJ_NS_TYPES is the
// table size.
bool ns_type_ok(enum kobj_ns_type type) { return type > KOBJ_NS_TYPE_NONE && type < KOBJ_NS_TYPES; }

// The registered operations of a valid type, or null.
const struct kobj_ns_type_operations *ns_ops_locked(enum kobj_ns_type type) __must_hold(kobj_ns_type_lock)
{
	return ns_type_ok(type) ? kobj_ns_ops_tbl[type] : nullptr;
}
} // namespace

// Each type can be registered once; a second attempt gets -EBUSY, even with the same operations.
// Only the pointer is stored, so ops must stay valid.
int kobj_ns_type_register(const struct kobj_ns_type_operations *ops)
{
	enum kobj_ns_type type = ops->type;
	spin_guard g(&kobj_ns_type_lock);
	if (!ns_type_ok(type))
		return -EINVAL;
	if (kobj_ns_ops_tbl[type])
		return -EBUSY;
	kobj_ns_ops_tbl[type] = ops;
	return 0;
}

int kobj_ns_type_registered(enum kobj_ns_type type)
{
	spin_guard g(&kobj_ns_type_lock);
	return ns_ops_locked(type) != nullptr;
}

// The type of the parent decides whether its children are separated by namespace, so kobj_ns_ops
// asks about the parent of an object.
const struct kobj_ns_type_operations *kobj_child_ns_ops(const struct kobject *parent)
{
	if (parent && parent->ktype && parent->ktype->child_ns_type)
		return parent->ktype->child_ns_type(parent);
	return nullptr;
}

const struct kobj_ns_type_operations *kobj_ns_ops(const struct kobject *kobj) { return kobj_child_ns_ops(kobj->parent); }

// A type nobody registered places no limit on mounting, so the answer is true. The callback runs
// under the spinlock, as in the functions below, and must not sleep.
bool kobj_ns_current_may_mount(enum kobj_ns_type type)
{
	spin_guard g(&kobj_ns_type_lock);
	const struct kobj_ns_type_operations *ops = ns_ops_locked(type);
	return ops ? ops->current_may_mount() : true;
}

void *kobj_ns_grab_current(enum kobj_ns_type type)
{
	spin_guard g(&kobj_ns_type_lock);
	const struct kobj_ns_type_operations *ops = ns_ops_locked(type);
	return ops ? ops->grab_current_ns() : nullptr;
}

const void *kobj_ns_netlink(enum kobj_ns_type type, struct sock *sk)
{
	spin_guard g(&kobj_ns_type_lock);
	const struct kobj_ns_type_operations *ops = ns_ops_locked(type);
	return ops ? ops->netlink_ns(sk) : nullptr;
}

const void *kobj_ns_initial(enum kobj_ns_type type)
{
	spin_guard g(&kobj_ns_type_lock);
	const struct kobj_ns_type_operations *ops = ns_ops_locked(type);
	return ops ? ops->initial_ns() : nullptr;
}

// Here the callback itself is optional: drop_ns is tested first, while the functions above call
// theirs whenever the type is registered.
void kobj_ns_drop(enum kobj_ns_type type, void *ns)
{
	spin_guard g(&kobj_ns_type_lock);
	const struct kobj_ns_type_operations *ops = ns_ops_locked(type);
	if (ops && ops->drop_ns)
		ops->drop_ns(ns);
}

KERNEL_END
