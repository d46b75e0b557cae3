// Named, reference-counted objects of the sysfs hierarchy, and ksets.
#pragma once
#include <stdarg.h>
#include "morva/atomic.h"
#include "morva/compiler.h"
#include "morva/container_of.h"
#include "morva/kobject_ns.h"
#include "morva/kref.h"
#include "morva/list.h"
#include "morva/spinlock.h"
#include "morva/sysfs.h"
#include "morva/types.h"

// Defines objects that have a name, a parent, a reference count and a place in sysfs, and the sets
// that group them. An object is initialised with its kobj_type, then named and added under a
// parent; kobject_init_and_add joins these steps. References are taken with kobject_get and
// dropped with kobject_put, and the last put leads to the type's release. A kset contains a
// kobject of its own, which carries the set's lifetime. Changes are announced to user space as
// uevents.
KERNEL_BEGIN

constexpr int UEVENT_NUM_ENVP = 64;
constexpr int UEVENT_BUFFER_SIZE = 2048;
constexpr int UEVENT_HELPER_PATH_LEN = 256;

enum kobject_action {
	KOBJ_ADD,
	KOBJ_REMOVE,
	KOBJ_CHANGE,
	KOBJ_MOVE,
	KOBJ_ONLINE,
	KOBJ_OFFLINE,
	KOBJ_BIND,
	KOBJ_UNBIND,
};

struct kobj_type;
struct kset;

#ifndef MORVA_KUID_T
#define MORVA_KUID_T
// Kernel-internal user and group ids.
typedef struct {
	unsigned int val;
} kuid_t;
typedef struct {
	unsigned int val;
} kgid_t;
#endif

// Meant to be embedded in a larger structure, whose memory then lives as long as kref does: it may
// be freed only from the release of its ktype, not directly.
struct kobject {
	const char *name;
	struct list_head entry;
	struct kobject *parent;
	struct kset *kset;
	const struct kobj_type *ktype;
	struct kernfs_node *sd;
	struct kref kref;
	// These flags are bit-fields in one word, so writing one rewrites its neighbours; concurrent
	// writers need a common lock even for different flags.
	unsigned int state_initialized : 1;
	unsigned int state_in_sysfs : 1;
	unsigned int state_add_uevent_sent : 1;
	unsigned int state_remove_uevent_sent : 1;
	unsigned int uevent_suppress : 1;
};

struct kobj_type {
	void (*release)(struct kobject *kobj);
	const struct sysfs_ops *sysfs_ops;
	const struct attribute_group **default_groups;
	const struct kobj_ns_type_operations *(*child_ns_type)(const struct kobject *kobj);
	// The trailing underscore is needed because namespace is a C++ keyword.
	const void *(*namespace_)(const struct kobject *kobj);
	void (*get_ownership)(const struct kobject *kobj, kuid_t *uid, kgid_t *gid);
};

// Gathers the variables of one event: the strings are packed into buf and envp points at them, so
// envp_idx and buflen must advance together. A plain copy of the structure would still point into
// the original's buf.
struct kobj_uevent_env {
	char *argv[3];
	// One slot more than the limit so the helper's array always ends in null.
	char *envp[UEVENT_NUM_ENVP + 1];
	int envp_idx;
	char buf[UEVENT_BUFFER_SIZE];
	int buflen;
};

// The members are const pointers, so a table must be filled by its initialiser and cannot be
// changed afterwards.
struct kset_uevent_ops {
	int (*const filter)(const struct kobject *kobj);
	const char *(*const name)(const struct kobject *kobj);
	int (*const uevent)(const struct kobject *kobj, struct kobj_uevent_env *env);
};

// kobj_attr_show and kobj_attr_store receive only the inner attr and recover this structure from
// it, so attributes used with kobj_sysfs_ops must be embedded in a kobj_attribute.
struct kobj_attribute {
	struct attribute attr;
	ssize_t (*show)(struct kobject *kobj, struct kobj_attribute *attr, char *buf);
	ssize_t (*store)(struct kobject *kobj, struct kobj_attribute *attr, const char *buf, size_t count);
};

struct kset {
	struct list_head list;
	spinlock_t list_lock;
	struct kobject kobj;
	const struct kset_uevent_ops *uevent_ops;
};

extern const struct sysfs_ops kobj_sysfs_ops;
extern const struct kobj_type kset_ktype;
extern const struct kobj_type dynamic_kobj_ktype;

// Returns the object's own pointer, not a copy, so it must not be used beyond the object's
// lifetime or across a rename.
inline const char *kobject_name(const struct kobject *kobj) { return kobj->name; }

void kobject_init(struct kobject *kobj, const struct kobj_type *ktype);
int kobject_add(struct kobject *kobj, struct kobject *parent, const char *fmt, ...) __printf(3, 4);
int kobject_init_and_add(struct kobject *kobj, const struct kobj_type *ktype, struct kobject *parent,
			 const char *fmt, ...) __printf(4, 5);
struct kobject *kobject_create_and_add(const char *name, struct kobject *parent);
int kobject_set_name(struct kobject *kobj, const char *fmt, ...) __printf(2, 3);
// The 0 in __printf(2, 0) tells the compiler to check the format alone, as a va_list's arguments
// cannot be checked.
int kobject_set_name_vargs(struct kobject *kobj, const char *fmt, va_list vargs) __printf(2, 0);
char *kobject_get_path(const struct kobject *kobj, gfp_t flag);
struct kobject *kobject_get(struct kobject *kobj);
// For lookups that may meet an object whose count has already reached zero; the result must be
// tested before use.
struct kobject *__must_check kobject_get_unless_zero(struct kobject *kobj);
void kobject_put(struct kobject *kobj);
void kobject_del(struct kobject *kobj);
int __must_check kobject_rename(struct kobject *kobj, const char *new_name);
int __must_check kobject_move(struct kobject *kobj, struct kobject *new_parent);
void kobject_get_ownership(const struct kobject *kobj, kuid_t *uid, kgid_t *gid);
const void *kobject_namespace(const struct kobject *kobj);

void kset_init(struct kset *kset);
int __must_check kset_register(struct kset *kset);
void kset_unregister(struct kset *kset);
struct kset *__must_check kset_create_and_add(const char *name, const struct kset_uevent_ops *u,
					      struct kobject *parent_kobj);
struct kobject *kset_find_obj(struct kset *kset, const char *name);
void kset_get_ownership(const struct kobject *kobj, kuid_t *uid, kgid_t *gid);

ssize_t kobj_attr_show(struct kobject *kobj, struct attribute *attr, char *buf);
ssize_t kobj_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t count);

// The null test is needed because kobj is not the first member: container_of on null would
// subtract its offset and give a bad non-null pointer.
inline struct kset *to_kset(struct kobject *kobj) { return kobj ? container_of(kobj, struct kset, kobj) : nullptr; }
// Accepts null, and passes on a null from kobject_get through to_kset. kset_put has no such test,
// so its argument must be a real set.
inline struct kset *kset_get(struct kset *k) { return k ? to_kset(kobject_get(&k->kobj)) : nullptr; }
inline void kset_put(struct kset *k) { kobject_put(&k->kobj); }

// Hot-plug events.
extern char uevent_helper[UEVENT_HELPER_PATH_LEN];
extern atomic64_t uevent_seqnum;
int kobject_uevent(struct kobject *kobj, enum kobject_action action);
int kobject_uevent_env(struct kobject *kobj, enum kobject_action action, char *envp[]);
int kobject_synth_uevent(struct kobject *kobj, const char *buf, size_t count);
// Space is fixed at 64 variables and 2048 bytes of text, so adding can fail and the result needs
// checking.
int add_uevent_var(struct kobj_uevent_env *env, const char *format, ...) __printf(2, 3);

KERNEL_END
