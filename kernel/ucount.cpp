// Per-(user namespace, uid) counts: namespaced objects against each level's
// maximum and the resource-limit-backed counts, charged along the chain of
// user namespaces up to the initial one.
#include "morva/cred.h"
#include "morva/user_namespace.h"
#include "morva/slab.h"
#include "morva/spinlock.h"
#include "morva/guard.h"
#include "morva/bug.h"
#include "morva/init.h"

// Keeps one reference-counted record per namespace and uid in a hash table and charges counts
// level by level. From a record, iter->ns->ucounts leads to the record charged for creating that
// namespace, and the walk ends at the initial namespace, whose pointer is null. inc_ucount refuses
// a charge that any level cannot take and undoes the levels already charged, while
// inc_rlimit_ucounts charges every level and reports the excess. ucounts_lock guards the table;
// the counts themselves are atomic.
KERNEL_BEGIN

struct ucounts init_ucounts = {
	.node = {nullptr, nullptr},
	.ns = &init_user_ns,
	.uid = GLOBAL_ROOT_UID,
	.count = ATOMIC_INIT(1),
	.ucount = {},
	.rlimit = {},
};

constexpr unsigned int UCOUNTS_HASHTABLE_BITS = 10;
constexpr long LONG_MAX_VALUE = 0x7fffffffL;

static struct hlist_head ucounts_hashtable[1u << UCOUNTS_HASHTABLE_BITS];
static DEFINE_SPINLOCK(ucounts_lock);

static struct hlist_head *ucounts_hashentry(struct user_namespace *ns, kuid_t uid)
{
	// The multiplication spreads the key's bits and the shift by 22 keeps the top ten, giving a
	// bucket from 0 to 1023.
	u32 key = (u32)((unsigned long)ns + uid.val);
	return ucounts_hashtable + ((key * 0x61c88647u) >> (32 - UCOUNTS_HASHTABLE_BITS));
}

// Takes no reference on the record it returns.
static struct ucounts *find_ucounts(struct user_namespace *ns, kuid_t uid, struct hlist_head *hashent)
	__must_hold(ucounts_lock)
{
	for (struct hlist_node *n = hashent->first; n; n = n->next) {
		struct ucounts *u = container_of(n, struct ucounts, node);
		if (uid_eq(u->uid, uid) && u->ns == ns)
			return u;
	}
	return nullptr;
}

static void hash_ucounts(struct ucounts *ucounts)
{
	spin_guard_irq g(&ucounts_lock);
	// The check makes a second call harmless; adding a hashed node again would corrupt its list.
	if (hlist_unhashed(&ucounts->node))
		hlist_add_head(&ucounts->node, ucounts_hashentry(ucounts->ns, ucounts->uid));
}

struct ucounts *get_ucounts(struct ucounts *ucounts)
{
	// A negative result means that the reference count has overflowed; the put takes the increment
	// back and the caller gets null.
	if (atomic_add_negative(1, &ucounts->count)) {
		put_ucounts(ucounts);
		return nullptr;
	}
	return ucounts;
}

static void get_user_ns_ref(struct user_namespace *ns)
{
	if (ns != &init_user_ns)
		get_user_ns(ns);
}

struct ucounts *alloc_ucounts(struct user_namespace *ns, kuid_t uid)
{
	struct hlist_head *hashent = ucounts_hashentry(ns, uid);
	struct ucounts *ucounts;
	{
		spin_guard_irq g(&ucounts_lock);
		ucounts = find_ucounts(ns, uid, hashent);
	}
	if (!ucounts) {
		// A GFP_KERNEL allocation may sleep, so it happens without the spinlock. Another CPU may
		// add the same record meanwhile, hence the second lookup below.
		struct ucounts *new_ = static_cast<struct ucounts *>(kzalloc(sizeof(*new_), GFP_KERNEL));
		if (!new_)
			return nullptr;
		new_->ns = ns;
		new_->uid = uid;
		atomic_set(&new_->count, 1);
		spin_guard_irq g(&ucounts_lock);
		ucounts = find_ucounts(ns, uid, hashent);
		if (!ucounts) {
			hlist_add_head(&new_->node, hashent);
			// The record keeps its namespace alive until put_ucounts drops the last reference.
			get_user_ns_ref(new_->ns);
			return new_;
		}
		g.unlock();
		kfree(new_);
	}
	return get_ucounts(ucounts);
}

void put_ucounts(struct ucounts *ucounts)
{
	unsigned long flags;
	// The lock is taken only when the count reaches zero, so the last drop and the unhashing are
	// one step for other holders of the lock.
	if (atomic_dec_and_lock_irqsave(&ucounts->count, &ucounts_lock, flags)) {
		hlist_del_init(&ucounts->node);
		spin_unlock_irqrestore(&ucounts_lock, flags);
		if (ucounts->ns != &init_user_ns)
			put_user_ns(ucounts->ns);
		if (ucounts != &init_ucounts)
			kfree(ucounts);
	}
}

// Increments while below max; false at the limit.
static bool inc_ucount_below(atomic_long_t *v, long max)
{
	long c = atomic_long_read(v);
	for (;;) {
		if (c >= max)
			return false;
		// A failed exchange reloads c and the limit is tested again, so two callers at max - 1
		// cannot both succeed.
		if (atomic_long_try_cmpxchg(v, &c, c + 1))
			return true;
	}
}

// Decrements while positive; a count that would go negative stays.
static long dec_ucount_positive(atomic_long_t *v)
{
	long c = atomic_long_read(v);
	for (;;) {
		if (c <= 0)
			return c - 1;
		if (atomic_long_try_cmpxchg(v, &c, c - 1))
			return c - 1;
	}
}

// On success the returned record carries a reference, which dec_ucount drops; on failure no charge
// and no reference remain.
struct ucounts *inc_ucount(struct user_namespace *ns, kuid_t uid, enum ucount_type type)
{
	struct ucounts *ucounts = alloc_ucounts(ns, uid);
	if (!ucounts)
		return nullptr;
	struct ucounts *iter;
	for (iter = ucounts; iter; iter = iter->ns->ucounts) {
		long max = READ_ONCE(iter->ns->ucount_max[type]);
		if (!inc_ucount_below(&iter->ucount[type], max))
			goto fail;
	}
	return ucounts;
fail:
	// Undoes the levels below the one that refused; that one was not charged. If the third level
	// is full, the first two are decremented.
	for (struct ucounts *bad = iter, *it = ucounts; it != bad; it = it->ns->ucounts)
		atomic_long_dec(&it->ucount[type]);
	put_ucounts(ucounts);
	return nullptr;
}

void dec_ucount(struct ucounts *ucounts, enum ucount_type type)
{
	for (struct ucounts *iter = ucounts; iter; iter = iter->ns->ucounts) {
		long dec = dec_ucount_positive(&iter->ucount[type]);
		WARN_ON_ONCE(dec < 0);
	}
	put_ucounts(ucounts);
}

// The next level of a chain: the creator's record of the namespace, none
// past the initial namespace.
static struct ucounts *next_level(struct ucounts *iter) { return iter->ns->ucounts; }

// Every level is charged even past its limit, so the caller must undo an unwanted charge with
// dec_rlimit_ucounts. The first level is tested against LONG_MAX_VALUE alone; each further level
// is tested against the maximum of the namespace just below it.
long inc_rlimit_ucounts(struct ucounts *ucounts, enum rlimit_type type, long v)
{
	long ret = 0;
	long max = LONG_MAX_VALUE;
	for (struct ucounts *iter = ucounts; iter; iter = next_level(iter)) {
		long new_ = atomic_long_add_return(v, &iter->rlimit[type]);
		if (new_ < 0 || new_ > max)
			ret = LONG_MAX_VALUE;
		else if (iter == ucounts)
			ret = new_;
		max = READ_ONCE(iter->ns->rlimit_max[type]);
	}
	return ret;
}

bool dec_rlimit_ucounts(struct ucounts *ucounts, enum rlimit_type type, long v)
{
	long new_ = -1;
	for (struct ucounts *iter = ucounts; iter; iter = next_level(iter)) {
		long dec = atomic_long_sub_return(v, &iter->rlimit[type]);
		WARN_ON_ONCE(dec < 0);
		if (iter == ucounts)
			new_ = dec;
	}
	return new_ == 0;
}

static void do_dec_rlimit_put_ucounts(struct ucounts *ucounts, struct ucounts *last, enum rlimit_type type)
{
	struct ucounts *iter, *next;
	for (iter = ucounts; iter != last; iter = next) {
		// Read the next level first, since the put may free iter.
		next = next_level(iter);
		long dec = atomic_long_sub_return(1, &iter->rlimit[type]);
		WARN_ON_ONCE(dec < 0);
		if (dec == 0)
			put_ucounts(iter);
	}
}

void dec_rlimit_put_ucounts(struct ucounts *ucounts, enum rlimit_type type)
{
	do_dec_rlimit_put_ucounts(ucounts, nullptr, type);
}

// Returns the new count of the first level, or 0 on a null record or a refused charge. A level's
// count going from 0 to 1 takes a reference, and going back to 0 in do_dec_rlimit_put_ucounts
// drops it.
long inc_rlimit_get_ucounts(struct ucounts *ucounts, enum rlimit_type type, bool override_rlimit)
{
	if (!ucounts)
		return 0;
	long max = LONG_MAX_VALUE;
	long ret = 0;
	for (struct ucounts *iter = ucounts; iter; iter = next_level(iter)) {
		long new_ = atomic_long_add_return(1, &iter->rlimit[type]);
		if (new_ < 0 || new_ > max)
			goto dec_unwind;
		if (iter == ucounts)
			ret = new_;
		if (!override_rlimit)
			max = READ_ONCE(iter->ns->rlimit_max[type]);
		// Each level is held while its count is nonzero.
		if (new_ != 1)
			continue;
		if (!get_ucounts(iter))
			goto dec_unwind;
		continue;
	dec_unwind:
		// This level holds no reference from the failed charge, so it is only decremented; the
		// levels before it are fully released.
		long dec = atomic_long_sub_return(1, &iter->rlimit[type]);
		WARN_ON_ONCE(dec < 0);
		do_dec_rlimit_put_ucounts(ucounts, iter, type);
		return 0;
	}
	return ret;
}

bool is_rlimit_overlimit(struct ucounts *ucounts, enum rlimit_type type, unsigned long rlimit)
{
	long max = rlimit > (unsigned long)LONG_MAX_VALUE ? LONG_MAX_VALUE : (long)rlimit;
	for (struct ucounts *iter = ucounts; iter; iter = next_level(iter)) {
		long val = get_rlimit_value(iter, type);
		// Reaching the limit is allowed: with a limit of 5, a count of 5 passes and 6 is over.
		if (val < 0 || val > max)
			return true;
		max = READ_ONCE(iter->ns->rlimit_max[type]);
	}
	return false;
}

int user_namespace_sysctl_init(void)
{
	// Hashing the static record lets alloc_ucounts find it instead of creating a second one for
	// the same namespace and uid.
	hash_ucounts(&init_ucounts);
	inc_rlimit_ucounts(&init_ucounts, UCOUNT_RLIMIT_NPROC, 1);
	return 0;
}

KERNEL_END
