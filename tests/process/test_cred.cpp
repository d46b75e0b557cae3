// Credentials and what hangs off them: reference counts through
// prepare/commit/abort and at creation, commit_creds' dumpability rule,
// per-user records, ucounts charged and limited at each namespace level,
// sorted group lists, the capability checks, and the thread limit.
#include <gtest/gtest.h>
#include <algorithm>
#include <vector>

#include "board/board.h"
#include "support/rcu.h"
#include "process/process_init.h"
#include "morva/capability.h"
#include "morva/cred.h"
#include "morva/sched.h"
#include "morva/sched/signal.h"
#include "morva/sched/task.h"

namespace {

using namespace kernel;

// Gives each test a calling task with a credential record of its own, so the tests can commit,
// override and count without disturbing the boot record, which other kernel threads also use.
// SetUp sets the boot pointers aside and TearDown puts them back after dropping whatever record
// the test left installed.
class Creds : public ::testing::Test {
protected:
	board::machine machine;
	task_struct *me = nullptr;
	const cred *saved_real = nullptr, *saved = nullptr;
	// Gives commit_creds somewhere to record dumpability; it has no page tables, so the task must
	// not be switched out while me->mm points at it.
	mm_struct mm{};
	void SetUp() override
	{
		morva_test::process_init();
		morva_test::rcu_start(); // its kernel threads share the boot credentials
		me = get_current();
		saved_real = me->real_cred;
		saved = me->cred;
		// The calling task owns a counted record of its own.
		cred *c = prepare_creds();
		ASSERT_NE(c, nullptr);
		// prepare_creds hands back one reference. The two get_cred calls raise it to 3 and
		// put_cred brings it to 2, one for each of real_cred and cred. The boot record's
		// references are not dropped, because the saved pointers still stand for them.
		me->real_cred = me->cred = get_cred(c);
		get_cred(c);
		put_cred(c);
		me->mm = &mm;
	}
	void TearDown() override
	{
		// A test may have committed other records since SetUp, so the one to release is read from
		// the task. Dropping two references on it relies on real_cred and cred being the same
		// record again, so a test that overrides must revert before it ends.
		const cred *c = me->real_cred;
		me->real_cred = saved_real;
		me->cred = saved;
		put_cred(c);
		put_cred(c);
		me->mm = nullptr;
		// Waits for the deferred frees to finish while the machine member still exists. The
		// address space was detached just before, so the plain barrier can be called here.
		morva_test::rcu_barrier();
	}
	long usage(const cred *c) { return atomic_long_read(&c->usage); }
	// The barrier sleeps: the calling task switches out and back in, which
	// its stand-in address space (no page tables) cannot take.
	void rcu_barrier()
	{
		mm_struct *m = me->mm;
		me->mm = nullptr;
		morva_test::rcu_barrier();
		me->mm = m;
	}
};

TEST_F(Creds, PrepareCommitAbortCounts)
{
	const cred *old = me->cred;
	long old_usage = usage(old);
	// The group list, user and ucounts are shared with other records, so the test compares against
	// these starting values and not against absolute counts.
	unsigned int groups = refcount_read(&old->group_info->usage);
	unsigned int users = refcount_read(&old->user->count);
	int ucounts = atomic_read(&old->ucounts->count);

	cred *n = prepare_creds();
	ASSERT_NE(n, nullptr);
	EXPECT_EQ(usage(n), 1);
	EXPECT_EQ(n->non_rcu, 0);
	EXPECT_EQ(refcount_read(&old->group_info->usage), groups + 1);
	EXPECT_EQ(refcount_read(&old->user->count), users + 1);
	EXPECT_EQ(atomic_read(&old->ucounts->count), ucounts + 1);
	EXPECT_EQ(usage(old), old_usage) << "the copy holds no reference on the original";
	abort_creds(n);
	EXPECT_EQ(refcount_read(&old->group_info->usage), groups + 1) << "released after a grace period";
	// abort_creds drops the last reference to the copy, but what the copy holds is given back only
	// by an RCU callback, so the counts can be compared with the baseline only after this wait.
	rcu_barrier();
	EXPECT_EQ(refcount_read(&old->group_info->usage), groups);
	EXPECT_EQ(refcount_read(&old->user->count), users);
	EXPECT_EQ(atomic_read(&old->ucounts->count), ucounts);

	get_cred(old); // keep it to look at after the commit
	n = prepare_creds();
	ASSERT_EQ(commit_creds(n), 0);
	EXPECT_EQ(me->real_cred, n);
	EXPECT_EQ(me->cred, n);
	EXPECT_EQ(usage(n), 2) << "one reference per pointer";
	// With the fixture's 2 references, the sum is 2 + 1 - 2 = 1: only the reference taken above is
	// left, and the put_cred below drops it.
	EXPECT_EQ(usage(old), old_usage + 1 - 2) << "both pointers' references dropped";
	put_cred(old);
}

TEST_F(Creds, CreationCopiesOrSharesAndCounts)
{
	task_struct child{};
	// The child starts with its creator's pointers but no references for them, as a plain copy of
	// a task would; copy_creds either counts them or replaces them.
	child.real_cred = child.cred = me->cred;
	const cred *parent = me->cred;
	long before = usage(parent);
	long nproc = get_rlimit_value(parent->ucounts, UCOUNT_RLIMIT_NPROC);

	ASSERT_EQ(copy_creds(&child, THREAD | SHARE_SIGHAND | SHARE_VM), 0);
	EXPECT_EQ(child.cred, parent) << "a thread shares its creator's record";
	EXPECT_EQ(usage(parent), before + 2);
	EXPECT_EQ(get_rlimit_value(parent->ucounts, UCOUNT_RLIMIT_NPROC), nproc + 1);
	exit_creds(&child);
	EXPECT_EQ(usage(parent), before);
	EXPECT_EQ(child.cred, nullptr);
	// exit_creds returns the references but not the process-count charge made by copy_creds, so
	// the test takes that back by hand.
	dec_rlimit_ucounts(parent->ucounts, UCOUNT_RLIMIT_NPROC, 1);

	child.real_cred = child.cred = me->cred;
	ASSERT_EQ(copy_creds(&child, 0), 0);
	EXPECT_NE(child.cred, parent) << "a process gets its own copy";
	EXPECT_EQ(child.real_cred, child.cred);
	EXPECT_EQ(usage(child.cred), 2);
	EXPECT_EQ(usage(parent), before);
	// The charge went to the child's own record, so it must be undone before exit_creds clears
	// child.cred.
	dec_rlimit_ucounts(child.cred->ucounts, UCOUNT_RLIMIT_NPROC, 1);
	exit_creds(&child);
	rcu_barrier();
}

TEST_F(Creds, CommitResetsDumpabilityOnIdentityOrPrivilegeChange)
{
	// Each edit changes one field of a prepared copy; reset tells whether committing it must set
	// dumpability to suid_dumpable and clear the parent-death signal. Losing a capability or
	// changing only the real uid must do neither.
	struct {
		const char *what;
		void (*edit)(cred *);
		bool reset;
	} cases[] = {
		{"nothing changed", [](cred *) {}, false},
		{"same ids, fewer capabilities", [](cred *c) { c->cap_permitted.val &= ~(1ull << CAP_SYS_ADMIN); }, false},
		{"euid", [](cred *c) { c->euid = {1}; }, true},
		{"egid", [](cred *c) { c->egid = {1}; }, true},
		{"fsuid", [](cred *c) { c->fsuid = {1}; }, true},
		{"fsgid", [](cred *c) { c->fsgid = {1}; }, true},
		{"real uid alone", [](cred *c) { c->uid = {1}; }, false},
	};
	for (auto &cs : cases) {
		// Start from a record with one capability missing, so that a
		// gain can be tested as well.
		cred *base = prepare_creds();
		base->cap_permitted.val = CAP_VALID_MASK & ~(1ull << CAP_CHOWN);
		commit_creds(base);
		// Set only after base is committed, because that commit can itself trigger the reset:
		// following the case that drops CAP_SYS_ADMIN, base gains it back. Ids edited by earlier
		// cases stay changed, since each base is copied from the current record.
		set_dumpable(&mm, 1);
		me->pdeath_signal = SIGCHLD;
		cred *n = prepare_creds();
		cs.edit(n);
		commit_creds(n);
		EXPECT_EQ(get_dumpable(&mm), cs.reset ? suid_dumpable : 1) << cs.what;
		EXPECT_EQ(me->pdeath_signal, cs.reset ? 0 : SIGCHLD) << cs.what;
	}
	cred *base = prepare_creds();
	base->cap_permitted.val = 0;
	commit_creds(base);
	set_dumpable(&mm, 1);
	cred *gain = prepare_creds();
	gain->cap_permitted.val = 1ull << CAP_KILL;
	commit_creds(gain);
	EXPECT_EQ(get_dumpable(&mm), suid_dumpable) << "a capability gained";
}

TEST_F(Creds, OverrideAndRevert)
{
	cred *n = prepare_creds();
	n->fsuid = {42};
	long before = usage(n);
	// override_creds takes its own reference on n, going from 1 to 2, and returns the record it
	// displaced. revert_creds reinstalls that record and drops the extra reference, leaving the
	// original one for abort_creds.
	const cred *old = override_creds(n);
	EXPECT_EQ(me->cred, n);
	EXPECT_NE(me->real_cred, n) << "only the subjective credentials change";
	EXPECT_EQ(usage(n), before + 1);
	revert_creds(old);
	EXPECT_EQ(me->cred, old);
	EXPECT_EQ(usage(n), before);
	abort_creds(n);
}

TEST(Users, RecordsAreSharedAndFreedWithTheLastReference)
{
	morva_test::process_init();
	user_struct *a = alloc_uid({500});
	ASSERT_NE(a, nullptr);
	EXPECT_EQ(alloc_uid({500}), a);
	EXPECT_EQ(refcount_read(&a->count), 2);
	// A successful lookup also takes a reference, the third after the two allocations, hence the
	// three free_uid calls on a below. The root lookup is paid back in the same way.
	EXPECT_EQ(find_user({500}), a);
	EXPECT_EQ(find_user({501}), nullptr);
	EXPECT_EQ(find_user({0}), &root_user) << "root is hashed at start-up";
	free_uid(&root_user);
	free_uid(a);
	free_uid(a);
	free_uid(a);
	EXPECT_EQ(find_user({500}), nullptr);
	free_uid(nullptr);
	// Uids that share a bucket stay apart: ((u >> 7) + u) & 127.
	user_struct *b = alloc_uid({127}), *c = alloc_uid({256 + 125});
	EXPECT_NE(b, c);
	EXPECT_EQ(find_user({127}), b);
	free_uid(b);
	free_uid(b);
	free_uid(c);
}

// A chain of two user namespaces below the initial one, each made by the
// given uid in its parent.
struct ns_chain {
	user_namespace ns1{}, ns2{};
	ns_chain(long max1, long max2, long rmax1, long rmax2)
	{
		// The namespaces are plain members and not allocated objects, so each starts with a
		// reference that nothing here drops.
		for (auto *ns : {&ns1, &ns2})
			refcount_set(&ns->ns.count, 1);
		ns1.parent = &init_user_ns;
		ns1.level = 1;
		// A namespace's ucounts is its creator's record in the parent. A charge made in ns2
		// therefore climbs from the user's record in ns2 to ns2.ucounts, counted in ns1, and then
		// to ns1.ucounts, counted in the initial namespace.
		ns1.ucounts = alloc_ucounts(&init_user_ns, {1000});
		ns2.parent = &ns1;
		ns2.level = 2;
		ns2.ucounts = alloc_ucounts(&ns1, {1000});
		for (auto &m : ns1.ucount_max)
			m = max1;
		for (auto &m : ns2.ucount_max)
			m = max2;
		for (auto &m : ns1.rlimit_max)
			m = rmax1;
		for (auto &m : ns2.rlimit_max)
			m = rmax2;
	}
	~ns_chain()
	{
		// Both records are released before the namespaces they refer to go away with the chain.
		put_ucounts(ns2.ucounts);
		put_ucounts(ns1.ucounts);
	}
};

TEST(Ucounts, ChargedAndLimitedAtEveryLevel)
{
	morva_test::process_init();
	ns_chain ch(2, 5, 0x7fffffff, 0x7fffffff);
	// The initial namespace's own maximum bounds the outermost level.
	long init_max = init_user_ns.ucount_max[UCOUNT_MNT_NAMESPACES];
	// Otherwise the third charge could be refused by the initial namespace and the test would not
	// show that ns1's maximum of 2 did it.
	ASSERT_GT(init_max, 2);

	ucounts *u1 = inc_ucount(&ch.ns2, {7}, UCOUNT_MNT_NAMESPACES);
	ASSERT_NE(u1, nullptr);
	ucounts *u2 = inc_ucount(&ch.ns2, {8}, UCOUNT_MNT_NAMESPACES);
	ASSERT_NE(u2, nullptr);
	EXPECT_EQ(atomic_long_read(&ch.ns2.ucounts->ucount[UCOUNT_MNT_NAMESPACES]), 2) << "the creator's record in ns1";
	EXPECT_EQ(atomic_long_read(&ch.ns1.ucounts->ucount[UCOUNT_MNT_NAMESPACES]), 2) << "and in the initial namespace";
	// ns1 allows two: the third fails there, and the lower level is undone.
	EXPECT_EQ(inc_ucount(&ch.ns2, {9}, UCOUNT_MNT_NAMESPACES), nullptr);
	EXPECT_EQ(atomic_long_read(&u1->ucount[UCOUNT_MNT_NAMESPACES]), 1);
	EXPECT_EQ(atomic_long_read(&ch.ns2.ucounts->ucount[UCOUNT_MNT_NAMESPACES]), 2);
	// Takes back the charge at every level and the reference that inc_ucount returned, so no
	// put_ucounts follows.
	dec_ucount(u1, UCOUNT_MNT_NAMESPACES);
	ucounts *u3 = inc_ucount(&ch.ns2, {9}, UCOUNT_MNT_NAMESPACES);
	EXPECT_NE(u3, nullptr) << "room again";
	dec_ucount(u3, UCOUNT_MNT_NAMESPACES);
	dec_ucount(u2, UCOUNT_MNT_NAMESPACES);
	EXPECT_EQ(atomic_long_read(&ch.ns1.ucounts->ucount[UCOUNT_MNT_NAMESPACES]), 0);
}

TEST(Ucounts, ResourceCountsAgainstEachLevelsLimit)
{
	morva_test::process_init();
	ns_chain ch(10, 10, 3, 100);
	ucounts *u = alloc_ucounts(&ch.ns2, {7});
	ASSERT_NE(u, nullptr);
	// The first level is checked against the caller's limit, the next
	// levels against their namespaces' maxima (ns2's 100, ns1's 3).
	EXPECT_EQ(inc_rlimit_ucounts(u, UCOUNT_RLIMIT_SIGPENDING, 2), 2);
	EXPECT_FALSE(is_rlimit_overlimit(u, UCOUNT_RLIMIT_SIGPENDING, 5));
	EXPECT_TRUE(is_rlimit_overlimit(u, UCOUNT_RLIMIT_SIGPENDING, 1)) << "over the caller's limit";
	// The return value reports the excess, but the charge stays at all levels. That is why two
	// decrements of 2 follow: the first leaves 2 and the second reaches 0.
	EXPECT_EQ(inc_rlimit_ucounts(u, UCOUNT_RLIMIT_SIGPENDING, 2), 0x7fffffff) << "4 is over ns1's 3 at the top";
	EXPECT_TRUE(is_rlimit_overlimit(u, UCOUNT_RLIMIT_SIGPENDING, 100));
	EXPECT_FALSE(dec_rlimit_ucounts(u, UCOUNT_RLIMIT_SIGPENDING, 2));
	EXPECT_TRUE(dec_rlimit_ucounts(u, UCOUNT_RLIMIT_SIGPENDING, 2)) << "the first level reached 0";

	// Counted with references: a level is held while its count is nonzero.
	int refs = atomic_read(&u->count);
	EXPECT_EQ(inc_rlimit_get_ucounts(u, UCOUNT_RLIMIT_MSGQUEUE, false), 1);
	EXPECT_EQ(atomic_read(&u->count), refs + 1);
	EXPECT_EQ(inc_rlimit_get_ucounts(u, UCOUNT_RLIMIT_MSGQUEUE, false), 2);
	EXPECT_EQ(atomic_read(&u->count), refs + 1);
	EXPECT_EQ(inc_rlimit_get_ucounts(u, UCOUNT_RLIMIT_MSGQUEUE, false), 3);
	EXPECT_EQ(inc_rlimit_get_ucounts(u, UCOUNT_RLIMIT_MSGQUEUE, false), 0) << "ns1's 3 reached";
	EXPECT_EQ(get_rlimit_value(u, UCOUNT_RLIMIT_MSGQUEUE), 3) << "the refused charge is undone";
	EXPECT_EQ(inc_rlimit_get_ucounts(u, UCOUNT_RLIMIT_MSGQUEUE, true), 4) << "limits ignored";
	// Four charges stand, three within the limit and one forced. Only the release that brings the
	// count to 0 also drops the reference taken by the first charge.
	for (int i = 0; i < 4; i++)
		dec_rlimit_put_ucounts(u, UCOUNT_RLIMIT_MSGQUEUE);
	EXPECT_EQ(atomic_read(&u->count), refs);
	EXPECT_EQ(get_rlimit_value(ch.ns1.ucounts, UCOUNT_RLIMIT_MSGQUEUE), 0);
	put_ucounts(u);
}

TEST(Groups, SortedListAndSearch)
{
	morva_test::process_init();
	// 3000000000 and 4000000000 exceed the signed 32-bit range, so a signed comparison would sort
	// them before 0 and break the search.
	std::vector<unsigned int> gids = {4000000000u, 5, 100, 7, 0, 3000000000u, 100000};
	group_info *gi = groups_alloc((int)gids.size());
	ASSERT_NE(gi, nullptr);
	for (size_t i = 0; i < gids.size(); i++)
		gi->gid[i] = {gids[i]};
	groups_sort(gi);
	std::sort(gids.begin(), gids.end());
	for (size_t i = 0; i < gids.size(); i++)
		EXPECT_EQ(gi->gid[i].val, gids[i]) << "ascending as unsigned";
	for (unsigned int g : gids)
		EXPECT_EQ(groups_search(gi, {g}), 1) << g;
	// These misses fall between neighbours, just above an entry and beyond the last one, where a
	// binary search could go wrong at its edges.
	for (unsigned int g : {1u, 6u, 99u, 3000000001u, 0xffffffffu})
		EXPECT_EQ(groups_search(gi, {g}), 0) << g;
	EXPECT_EQ(groups_search(nullptr, {5}), 0);
	// At four bytes a gid this comes to 2^32 bytes, which a 32-bit size would wrap to 0, so the
	// request must be refused.
	EXPECT_EQ(groups_alloc(1 << 30), nullptr);
	put_group_info(gi);
}

TEST(Capabilities, OtherTasksChecksRefuseNumbersPastTheLast)
{
	board::machine machine;
	morva_test::process_init();
	task_struct *me = get_current();
	EXPECT_TRUE(has_capability(me, CAP_LAST_CAP));
	EXPECT_FALSE(has_capability(me, CAP_LAST_CAP + 1)) << "bit 41 is past the set";
	EXPECT_FALSE(has_ns_capability_noaudit(me, &init_user_ns, 64));
	EXPECT_FALSE(has_capability(me, -1));
	// Cleared first so that the flag seen at the end can only come from the calls below; capable,
	// which checks the current task, sets it.
	me->flags &= ~PF_SUPERPRIV;
	EXPECT_FALSE(has_capability(me, CAP_SYS_ADMIN) && (me->flags & PF_SUPERPRIV)) << "other-task checks leave the flag";
	EXPECT_TRUE(capable(CAP_SYS_ADMIN));
	EXPECT_TRUE(me->flags & PF_SUPERPRIV) << "a privilege used";
}

TEST(ThreadLimit, FromMemorySize)
{
	// The limit is a global that other tests share, so it is restored at the end. The table works
	// out at one thread per 16 pages: 262144 / 16 = 16384, while 100 / 16 = 6 is raised to the
	// floor of 20.
	int saved = max_threads;
	struct {
		unsigned long pages;
		int threads;
	} cases[] = {
		{262144, 16384},     // 1 GiB
		{65536, 4096},       // 256 MiB
		{100, 20},           // the floor
		{0xffffffffUL, 0x0fffffff}, // every 32-bit page count stays below the cap
	};
	for (auto &c : cases) {
		set_max_threads(c.pages);
		EXPECT_EQ(max_threads, c.threads) << c.pages;
	}
	max_threads = saved;
}

} // namespace
