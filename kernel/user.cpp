// Per-user records: one user_struct per kernel uid, hashed; the root
// user's is static and never freed.
#include "morva/cred.h"
#include "morva/slab.h"
#include "morva/spinlock.h"
#include "morva/guard.h"
#include "morva/panic.h"
#include "morva/init.h"

// Finds or creates the shared record of a user by hashing the uid, with each successful lookup
// returning a counted reference that free_uid gives back. uidhash_lock covers the table and the
// step from last reference to removal, so a lookup cannot return a record that is being freed.
// uid_cache_init must run before alloc_uid, which needs the cache it creates.
KERNEL_BEGIN

struct user_struct root_user = {
	.count = REFCOUNT_INIT(1),
	.epoll_watches = 0,
	.unix_inflight = 0,
	.pipe_bufs = ATOMIC_LONG_INIT(0),
	.uidhash_node = {nullptr, nullptr},
	.uid = GLOBAL_ROOT_UID,
	.locked_vm = ATOMIC_LONG_INIT(0),
	.ratelimit = {0, 0, 0, 0, 0, 0},
};

constexpr unsigned int UIDHASH_BITS = 7;
constexpr unsigned int UIDHASH_SZ = 1u << UIDHASH_BITS;
constexpr unsigned int UIDHASH_MASK = UIDHASH_SZ - 1;

static struct hlist_head uidhash_table[UIDHASH_SZ];
static DEFINE_SPINLOCK(uidhash_lock);
static struct kmem_cache *uid_cachep;

static struct hlist_head *uidhashentry(kuid_t uid)
{
	// Folds the higher bits into the low seven: uid 1000 gives 7 + 1000 = 1007, and masking with
	// 127 leaves bucket 111.
	return uidhash_table + (((uid.val >> UIDHASH_BITS) + uid.val) & UIDHASH_MASK);
}

static struct user_struct *uid_hash_find(kuid_t uid, struct hlist_head *hashent) __must_hold(uidhash_lock)
{
	for (struct hlist_node *n = hashent->first; n; n = n->next) {
		struct user_struct *user = container_of(n, struct user_struct, uidhash_node);
		if (uid_eq(user->uid, uid)) {
			// The reference is taken while the lock is still held, before free_uid could unhash
			// the record.
			refcount_inc(&user->count);
			return user;
		}
	}
	return nullptr;
}

struct user_struct *find_user(kuid_t uid)
{
	spin_guard_irqsave g(&uidhash_lock);
	return uid_hash_find(uid, uidhashentry(uid));
}

void free_uid(struct user_struct *up)
{
	if (!up)
		return;
	unsigned long flags;
	// Dropping a reference that is not the last leaves the lock alone; the last one returns with
	// it held and interrupts off.
	if (refcount_dec_and_lock_irqsave(&up->count, &uidhash_lock, &flags)) {
		hlist_del_init(&up->uidhash_node);
		spin_unlock_irqrestore(&uidhash_lock, flags);
		kmem_cache_free(uid_cachep, up);
	}
}

struct user_struct *alloc_uid(kuid_t uid)
{
	struct hlist_head *hashent = uidhashentry(uid);
	{
		spin_guard_irq g(&uidhash_lock);
		if (struct user_struct *up = uid_hash_find(uid, hashent))
			return up;
	}
	// The allocation may sleep, so the lock is dropped around it and the table is searched again
	// before inserting.
	struct user_struct *new_ = static_cast<struct user_struct *>(kmem_cache_alloc(uid_cachep, GFP_KERNEL | __GFP_ZERO));
	if (!new_)
		return nullptr;
	new_->uid = uid;
	refcount_set(&new_->count, 1);
	new_->ratelimit.interval = 100;
	new_->ratelimit.burst = 100;
	new_->ratelimit.flags = 1;

	spin_guard_irq g(&uidhash_lock);
	// Another caller added this uid first: its record wins, with the reference already taken, and
	// the new one is discarded.
	if (struct user_struct *up = uid_hash_find(uid, hashent)) {
		kmem_cache_free(uid_cachep, new_);
		return up;
	}
	hlist_add_head(&new_->uidhash_node, hashent);
	return new_;
}

int uid_cache_init(void)
{
	uid_cachep = kmem_cache_create("uid_cache", sizeof(struct user_struct), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
	for (auto &h : uidhash_table)
		INIT_HLIST_HEAD(&h);
	spin_guard_irq g(&uidhash_lock);
	if (hlist_unhashed(&root_user.uidhash_node))
		hlist_add_head(&root_user.uidhash_node, uidhashentry(GLOBAL_ROOT_UID));
	return 0;
}

KERNEL_END
