// UTS namespaces: copies that start with the parent's strings and change
// on their own, the per-user limit, and the "kernel" sysctl rows reading
// and writing the caller's namespace.
#include <gtest/gtest.h>
#include <cstring>
#include <mutex>
#include <string>

#include "board/board.h"
#include "support/rcu.h"
#include "process/process_init.h"
#include "morva/errno.h"
#include "morva/cred.h"
#include "morva/security.h"
#include "morva/err.h"
#include "morva/nsproxy.h"
#include "morva/sched.h"
#include "morva/sched/task.h"
#include "morva/sysctl.h"
#include "morva/user_namespace.h"
#include "morva/utsname.h"

namespace {

using namespace kernel;

// The current task runs on a private copy of the initial nsproxy, so a test switches namespaces by
// assigning mine.uts_ns, and the sysctl rows follow. That assignment takes no reference: each test
// must put what it got from copy_utsname().
class Uts : public ::testing::Test {
protected:
	board::machine machine;
	task_struct *me = nullptr;
	nsproxy *saved_ns = nullptr;
	nsproxy mine{};
	void SetUp() override
	{
		morva_test::process_init();
		morva_test::rcu_start();
		// The fixture is built anew for every test, but this setup may run only once per process.
		static std::once_flag once;
		std::call_once(once, [] { uts_ns_init(); });
		me = get_current();
		saved_ns = me->nsproxy;
		mine = init_nsproxy;
		me->nsproxy = &mine;
	}
	// The task must not keep pointing at `mine`, which goes away with the fixture.
	void TearDown() override { me->nsproxy = saved_ns; }
	// Calls the row's own handler as a read. The handler shortens `len` to the bytes it produced,
	// newline included, so the string has exactly that length.
	std::string read_row(const char *name)
	{
		for (const ctl_table &t : uts_kern_table) {
			if (strcmp(t.procname, name) != 0)
				continue;
			char buf[128] = {};
			size_t len = sizeof(buf);
			loff_t pos = 0;
			EXPECT_EQ(t.proc_handler(&t, 0, buf, &len, &pos), 0);
			return std::string(buf, len);
		}
		ADD_FAILURE() << name;
		return "";
	}
	// The handler takes a writable buffer, hence the copy. An unknown name gives -1000, which
	// cannot pass for the 0 the tests expect.
	int write_row(const char *name, const std::string &text)
	{
		for (const ctl_table &t : uts_kern_table) {
			if (strcmp(t.procname, name) != 0)
				continue;
			std::string copy = text;
			size_t len = copy.size();
			loff_t pos = 0;
			return t.proc_handler(&t, 1, copy.data(), &len, &pos);
		}
		return -1000;
	}
};

TEST_F(Uts, CopiesStartWithTheParentsStrings)
{
	unsigned int refs = refcount_read(&init_uts_ns.ns.count);
	// Without the flag the same namespace comes back with one more reference, which the put below
	// returns.
	EXPECT_EQ(copy_utsname(0, &init_user_ns, &init_uts_ns), &init_uts_ns);
	EXPECT_EQ(refcount_read(&init_uts_ns.ns.count), refs + 1);
	put_uts_ns(&init_uts_ns);

	uts_namespace *ns = copy_utsname(NEW_UTS_NS, &init_user_ns, &init_uts_ns);
	ASSERT_FALSE(IS_ERR(ns));
	EXPECT_EQ(memcmp(&ns->name, &init_uts_ns.name, sizeof(ns->name)), 0);
	EXPECT_EQ(ns->user_ns, &init_user_ns);
	EXPECT_NE(ns->ns.inum, init_uts_ns.ns.inum);
	EXPECT_EQ(refcount_read(&init_uts_ns.ns.count), refs) << "the old namespace's extra reference dropped";
	EXPECT_STREQ(utsns_operations.name, "uts");

	// A host name written in the copy stays there.
	mine.uts_ns = ns;
	EXPECT_EQ(write_row("hostname", "inside"), 0);
	EXPECT_EQ(read_row("hostname"), "inside\n");
	EXPECT_STREQ(ns->name.nodename, "inside");
	EXPECT_STREQ(init_uts_ns.name.nodename, "(none)");
	// The task leaves the copy before its last reference is dropped, and the read shows that the
	// initial name did not change.
	mine.uts_ns = &init_uts_ns;
	EXPECT_EQ(read_row("hostname"), "(none)\n");
	put_uts_ns(ns);
}

TEST_F(Uts, SysctlRows)
{
	// The writes below go to a copy because another test expects the initial host name to be
	// "(none)".
	uts_namespace *ns = copy_utsname(NEW_UTS_NS, &init_user_ns, &init_uts_ns);
	ASSERT_FALSE(IS_ERR(ns));
	mine.uts_ns = ns;
	EXPECT_EQ(read_row("arch"), "arm\n");
	EXPECT_EQ(read_row("ostype"), "Morva\n");
	EXPECT_EQ(read_row("osrelease"), std::string(init_uts_ns.name.release) + "\n");
	for (const ctl_table &t : uts_kern_table) {
		bool writable = !strcmp(t.procname, "hostname") || !strcmp(t.procname, "domainname");
		EXPECT_EQ(t.mode, writable ? 0644 : 0444) << t.procname;
		EXPECT_EQ(t.maxlen, 65) << t.procname;
	}
	// 64 characters and the terminator fill the 65 bytes exactly. One more character is not an
	// error: the write returns 0 and stores the first 64.
	std::string long_name(64, 'h');
	EXPECT_EQ(write_row("hostname", long_name), 0);
	EXPECT_EQ(std::string(ns->name.nodename), long_name);
	EXPECT_EQ(write_row("domainname", long_name + "x"), 0);
	EXPECT_EQ(std::string(ns->name.domainname), std::string(64, 'h')) << "the 65th character is cut off";
	mine.uts_ns = &init_uts_ns;
	put_uts_ns(ns);
}

// The copy is owned by init_user_ns, and the credentials differ only in cap_effective between the
// two rounds, so that set alone decides the result.
TEST_F(Uts, SetnsNeedsAdministrationInBothNamespaces)
{
	static std::once_flag once;
	std::call_once(once, [] { security_init(); });
	uts_namespace *ns = copy_utsname(NEW_UTS_NS, &init_user_ns, &init_uts_ns);
	ASSERT_FALSE(IS_ERR(ns));
	const cred *saved_real = me->real_cred, *saved = me->cred;
	for (bool admin : {false, true}) {
		cred *c = prepare_creds();
		c->cap_effective = admin ? CAP_FULL_SET : CAP_EMPTY_SET;
		me->real_cred = me->cred = c;
		nsproxy target = init_nsproxy;
		// `target` needs a reference of its own, since a successful install puts `ns` in place of
		// the old pointer. The put after the checks releases whichever namespace it holds by then.
		get_uts_ns(&init_uts_ns);
		nsset set = {0, &target, nullptr, c};
		EXPECT_EQ(utsns_operations.install(&set, &ns->ns), admin ? 0 : -EPERM);
		EXPECT_EQ(target.uts_ns, admin ? ns : &init_uts_ns);
		put_uts_ns(target.uts_ns);
		// The task goes back to its saved credentials before the reference on `c` is dropped.
		me->real_cred = saved_real;
		me->cred = saved;
		put_cred(c);
	}
	put_uts_ns(ns);
}

TEST_F(Uts, PerUserLimit)
{
	// With a limit of 1 the first copy uses up the allowance, the second fails with -ENOSPC, and a
	// third works once the first is put. This relies on earlier tests having released their
	// copies. The limit is shared state, so the old value is put back at the end.
	long saved = init_user_ns.ucount_max[UCOUNT_UTS_NAMESPACES];
	init_user_ns.ucount_max[UCOUNT_UTS_NAMESPACES] = 1;
	uts_namespace *a = copy_utsname(NEW_UTS_NS, &init_user_ns, &init_uts_ns);
	ASSERT_FALSE(IS_ERR(a));
	uts_namespace *b = copy_utsname(NEW_UTS_NS, &init_user_ns, &init_uts_ns);
	EXPECT_EQ(PTR_ERR(b), -ENOSPC);
	put_uts_ns(a);
	b = copy_utsname(NEW_UTS_NS, &init_user_ns, &init_uts_ns);
	EXPECT_FALSE(IS_ERR(b)) << "the charge was returned";
	if (!IS_ERR(b))
		put_uts_ns(b);
	init_user_ns.ucount_max[UCOUNT_UTS_NAMESPACES] = saved;
}

} // namespace
