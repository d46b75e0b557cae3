// User namespaces: the map files' syntax, limits and permission rules,
// translation through written maps (inline and sorted arrays), the
// "setgroups" file, creation limits and the capabilities a new namespace's
// root gets.
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <vector>

#include "board/board.h"
#include "support/rcu.h"
#include "support/workqueue_drive.h"
#include "process/process_init.h"
#include "morva/capability.h"
#include "morva/cred.h"
#include "morva/errno.h"
#include "morva/security.h"
#include "morva/sched.h"
#include "morva/sched/task.h"
#include "morva/user_namespace.h"

namespace {

using namespace kernel;

class UserNs : public ::testing::Test {
protected:
	board::machine machine;
	task_struct *me = nullptr;
	const cred *saved_real = nullptr, *saved = nullptr;
	void SetUp() override
	{
		morva_test::process_init();
		morva_test::rcu_start();
		static std::once_flag once;
		std::call_once(once, [] {
			user_namespaces_init();
			security_init();
		});
		// Room for the nesting test's chain, whatever the board's memory.
		saved_max = init_user_ns.ucount_max[UCOUNT_USER_NAMESPACES];
		init_user_ns.ucount_max[UCOUNT_USER_NAMESPACES] = 1000;
		me = get_current();
		saved_real = me->real_cred;
		saved = me->cred;
	}
	void TearDown() override
	{
		act_as(saved);
		morva_test::rcu_barrier();
		morva_test::run_work();
		init_user_ns.ucount_max[UCOUNT_USER_NAMESPACES] = saved_max;
	}
	long saved_max = 0;
	void act_as(const cred *c)
	{
		me->real_cred = c;
		me->cred = c;
	}
	// New credentials of uid/gid `id` in the initial namespace; caps: all or none.
	cred *creds(unsigned int id, bool caps)
	{
		cred *c = prepare_creds();
		c->uid = c->euid = c->suid = c->fsuid = {id};
		c->gid = c->egid = c->sgid = c->fsgid = {id};
		c->cap_effective = c->cap_permitted = caps ? CAP_FULL_SET : CAP_EMPTY_SET;
		return c;
	}
	// A child namespace created with the given credentials (which become
	// its root's).
	user_namespace *child_of(cred *c)
	{
		EXPECT_EQ(create_user_ns(c), 0);
		return c->user_ns;
	}
	// The last reference goes: credentials after a grace period, then the
	// namespace by its release work.
	void release(cred *c)
	{
		put_cred(c);
		morva_test::rcu_barrier();
		morva_test::run_work();
	}
	long write_map(user_namespace *ns, id_map_kind kind, const cred *opener, const std::string &text)
	{
		std::vector<char> buf(text.begin(), text.end());
		buf.push_back('\0');
		loff_t pos = 0;
		return map_write_text(ns, kind, opener, buf.data(), text.size(), &pos);
	}
};

TEST_F(UserNs, MapLineSyntaxAndRanges)
{
	struct {
		const char *text;
		int result;   // 0: accepted
	} cases[] = {
		{"0 0 1", 0},
		{"  0   1000   10  \n", 0},
		{"0 1000 1\n5 2000 5\n", 0},
		{"0 0 4294967295\n", 0},
		{"4294967295 0 1\n", -EINVAL},
		{"0 4294967295 1\n", -EINVAL},
		{"4294967296 0 1\n", -EINVAL},        // does not wrap to 0
		{"0 4294967296 1\n", -EINVAL},
		{"0 0 4294967296\n", -EINVAL},
		{"0 0 0\n", -EINVAL},
		{"4294967290 0 10\n", -EINVAL},       // ns range wraps
		{"0 4294967290 10\n", -EINVAL},       // lower range wraps
		{"0 0 10\n5 100 10\n", -EINVAL},      // upper ranges overlap
		{"0 0 10\n100 5 10\n", -EINVAL},      // lower ranges overlap
		{"", -EINVAL},
		{"0 0\n", -EINVAL},
		{"0 0 1 7\n", -EINVAL},
		{"a 0 1\n", -EINVAL},
		{"0\t0 1\n", -EINVAL},
		{"0 0 1\n\n", -EINVAL},
		{"-1 0 1\n", -EINVAL},
	};
	for (auto &cs : cases) {
		cred *c = creds(0, true);
		user_namespace *ns = child_of(c);
		long r = write_map(ns, id_map_kind::uid, saved, cs.text);
		if (cs.result == 0)
			EXPECT_EQ(r, (long)strlen(cs.text)) << cs.text;
		else
			EXPECT_EQ(r, cs.result) << cs.text;
		EXPECT_EQ(ns->uid_map.nr_extents != 0, cs.result == 0) << "a failed write leaves the map empty: " << cs.text;
		release(c);
	}
}

TEST_F(UserNs, AtMost340ExtentsSortedForLookups)
{
	for (int n : {5, 6, 340, 341}) {
		std::string text;
		// Written in descending order so that sorting matters.
		// (short lines: 340 of them fit in one write)
		for (int i = n - 1; i >= 0; i--)
			text += std::to_string(i * 2) + " " + std::to_string(1000 + (n - i) * 2) + " 2\n";
		cred *c = creds(0, true);
		user_namespace *ns = child_of(c);
		long r = write_map(ns, id_map_kind::uid, saved, text);
		if (n > 340) {
			EXPECT_EQ(r, -EINVAL);
			EXPECT_EQ(ns->uid_map.nr_extents, 0u);
		} else {
			ASSERT_EQ(r, (long)text.size()) << n;
			EXPECT_EQ(ns->uid_map.nr_extents, (u32)n);
			for (int i = 0; i < n; i++) {
				u32 lower = 1000 + (n - i) * 2;
				EXPECT_EQ(make_kuid(ns, i * 2 + 1).val, lower + 1) << n << " " << i;
				EXPECT_EQ(from_kuid(ns, {lower}), (uid_t)(i * 2)) << n << " " << i;
			}
			EXPECT_EQ(from_kuid(ns, {1000}), (uid_t)-1) << "below the lowest extent";
			EXPECT_EQ(make_kuid(ns, n * 2).val, (u32)-1) << "past the last extent";
			EXPECT_EQ(map_id_range_down(&ns->uid_map, 1, 2), (u32)-1) << "a range across two extents";
			EXPECT_EQ(map_id_range_down(&ns->uid_map, 0, 2), 1000u + n * 2);
			EXPECT_EQ(from_kuid_munged(ns, {5}), (uid_t)overflowuid);
		}
		release(c);
	}
}

TEST_F(UserNs, MapWritesOnceAndOnlyFromTheNamespaceOrItsParent)
{
	cred *c = creds(0, true);
	user_namespace *ns = child_of(c);
	loff_t pos = 1;
	char text[] = "0 0 1\n";
	EXPECT_EQ(map_write_text(ns, id_map_kind::uid, saved, text, 6, &pos), -EINVAL) << "offset 0 only";
	std::string big(4096, ' ');
	EXPECT_EQ(write_map(ns, id_map_kind::uid, saved, big), -EINVAL);
	EXPECT_EQ(write_map(&init_user_ns, id_map_kind::uid, saved, "0 0 1\n"), -EPERM);
	EXPECT_EQ(write_map(ns, id_map_kind::uid, saved, "0 0 1\n"), 6);
	EXPECT_EQ(write_map(ns, id_map_kind::uid, saved, "1 1 1\n"), -EPERM) << "second write";
	EXPECT_EQ(write_map(ns, id_map_kind::gid, saved, "0 0 1\n"), 6);
	// A grandchild's map cannot be written from the initial namespace.
	cred *c2 = prepare_creds();
	act_as(c);
	cred *inner = prepare_creds();
	user_namespace *grandchild = child_of(inner);
	act_as(saved);
	EXPECT_EQ(write_map(grandchild, id_map_kind::uid, saved, "0 0 1\n"), -EPERM);
	put_cred(inner);
	put_cred(c2);
	put_cred(c);
}

TEST_F(UserNs, UnprivilegedOwnerMapsItsOwnIds)
{
	// uid 1000 without capabilities creates a namespace and, from inside,
	// maps root to itself.
	cred *c = creds(1000, false);
	user_namespace *ns = child_of(c);
	EXPECT_EQ(ns->level, 1);
	EXPECT_FALSE(ns->parent_could_setfcap);
	EXPECT_TRUE(cap_isidentical(c->cap_effective, CAP_FULL_SET)) << "root of the new namespace";
	EXPECT_TRUE(cap_isidentical(c->cap_bounding, CAP_FULL_SET));
	EXPECT_TRUE(cap_isclear(c->cap_inheritable));
	act_as(c);
	EXPECT_EQ(write_map(ns, id_map_kind::uid, c, "0 0 1\n"), -EPERM) << "mapping the parent's root";
	EXPECT_EQ(write_map(ns, id_map_kind::uid, c, "0 1001 1\n"), -EPERM) << "another user's id";
	EXPECT_EQ(write_map(ns, id_map_kind::uid, c, "0 1000 2\n"), -EPERM) << "more than its own id";
	EXPECT_EQ(write_map(ns, id_map_kind::uid, c, "0 1000 1\n"), 9);
	EXPECT_EQ(make_kuid(ns, 0).val, 1000u);

	// The gid map needs "setgroups" denied first.
	EXPECT_EQ(write_map(ns, id_map_kind::gid, c, "0 1000 1\n"), -EPERM);
	loff_t pos = 0;
	EXPECT_EQ(proc_setgroups_write_text(ns, "deny\n", 5, &pos), 5);
	EXPECT_STREQ(proc_setgroups_text(ns), "deny\n");
	EXPECT_EQ(write_map(ns, id_map_kind::gid, c, "0 1000 1\n"), 9);
	EXPECT_TRUE(!userns_may_setgroups(ns));

	// Read from inside, the lower ids are the parent's.
	char line[64];
	EXPECT_GT(map_format_extent(ns, id_map_kind::uid, c, 0, line, sizeof(line)), 0);
	EXPECT_STREQ(line, "         0       1000          1\n");
	EXPECT_EQ(map_format_extent(ns, id_map_kind::uid, c, 1, line, sizeof(line)), -ENOENT);

	// Capabilities: every one in the child namespace, none in the parent.
	EXPECT_TRUE(ns_capable(ns, CAP_SYS_ADMIN));
	EXPECT_FALSE(ns_capable(&init_user_ns, CAP_SYS_ADMIN));
	act_as(saved);
	put_cred(c);
}

TEST_F(UserNs, SetgroupsFile)
{
	struct {
		const char *text;
		bool map_written;
		bool already_denied;
		int result;   // >= 0: bytes
	} cases[] = {
		{"deny", false, false, 4},     {"deny \n", false, false, 6},  {"allow\n", false, false, 6},
		{"allow", false, true, -EPERM}, {"deny", true, false, -EPERM}, {"denyx", false, false, -EINVAL},
		{"deny   x", false, false, -EINVAL}, {"allow   ", false, false, -EINVAL}, {"", false, false, -EINVAL},
	};
	for (auto &cs : cases) {
		cred *c = creds(0, true);
		user_namespace *ns = child_of(c);
		loff_t pos = 0;
		if (cs.already_denied) {
			ASSERT_EQ(proc_setgroups_write_text(ns, "deny", 4, &pos), 4);
		}
		if (cs.map_written) {
			ASSERT_EQ(write_map(ns, id_map_kind::gid, saved, "0 0 1\n"), 6);
		}
		pos = 0;
		EXPECT_EQ(proc_setgroups_write_text(ns, cs.text, strlen(cs.text), &pos), cs.result) << cs.text;
		release(c);
	}
}

TEST_F(UserNs, NestingStopsAtLevel32)
{
	std::vector<cred *> chain;
	const cred *parent = saved;
	int level = 0, err = 0;
	while (true) {
		act_as(parent);
		cred *c = prepare_creds();
		err = create_user_ns(c);
		if (err) {
			put_cred(c);
			break;
		}
		user_namespace *ns = c->user_ns;
		level = ns->level;
		act_as(parent);
		EXPECT_EQ(write_map(ns, id_map_kind::uid, parent, "0 0 4294967295\n"), 15) << level;
		EXPECT_EQ(write_map(ns, id_map_kind::gid, parent, "0 0 4294967295\n"), 15) << level;
		chain.push_back(c);
		parent = c;
		ASSERT_LT(level, 40);
	}
	EXPECT_EQ(err, -ENOSPC);
	EXPECT_EQ(level, MAX_USER_NS_LEVEL);
	act_as(saved);
	// An ancestor's capability reaches the deepest namespace.
	EXPECT_TRUE(ns_capable(chain.back()->user_ns, CAP_SYS_ADMIN));
	for (auto it = chain.rbegin(); it != chain.rend(); ++it)
		put_cred(*it);
	morva_test::rcu_barrier();
	EXPECT_GT(morva_test::run_work(), 0) << "namespaces are released by work";
}

TEST_F(UserNs, CloneWithANewUserNamespace)
{
	cred *c = creds(1000, false);
	act_as(c);
	static task_struct child;
	child = *me;
	ASSERT_EQ(copy_creds(&child, NEW_USER_NS), 0);
	const cred *nc = child.cred;
	EXPECT_EQ(nc, child.real_cred);
	EXPECT_EQ(nc->user_ns->parent, c->user_ns);
	EXPECT_EQ(nc->user_ns->level, 1);
	EXPECT_TRUE(uid_eq(nc->user_ns->owner, {1000}));
	EXPECT_TRUE(cap_isidentical(nc->cap_effective, CAP_FULL_SET));
	EXPECT_EQ(nc->ucounts->ns, nc->user_ns) << "counted in the new namespace";
	dec_rlimit_ucounts(nc->ucounts, UCOUNT_RLIMIT_NPROC, 1);
	act_as(saved);
	put_cred(nc);
	put_cred(nc);
	release(c);
}

TEST_F(UserNs, CreatorMustBeMapped)
{
	cred *c = creds(0, true);
	user_namespace *ns = child_of(c);
	// Nothing mapped in ns yet: a task whose euid has no id there cannot
	// create a child of it.
	act_as(c);
	cred *inner = prepare_creds();
	EXPECT_EQ(create_user_ns(inner), -EPERM);
	put_cred(inner);
	act_as(saved);
	EXPECT_EQ(write_map(ns, id_map_kind::uid, saved, "0 0 10\n"), 7);
	EXPECT_EQ(write_map(ns, id_map_kind::gid, saved, "0 0 10\n"), 7);
	act_as(c);
	inner = prepare_creds();
	EXPECT_EQ(create_user_ns(inner), 0);
	EXPECT_EQ(inner->user_ns->parent, ns);
	act_as(saved);
	put_cred(inner);
	put_cred(c);
}

} // namespace
