// The security framework: module order from "lsm=" and "security=", the
// boot line, hook lanes and dispatch rules, blob sizes and offsets, and the
// blobs of credentials around failing hooks. A stand-in path-based module
// (tests/fakes/apparmor_fake) is the second module.
#include <gtest/gtest.h>
#include <cstring>
#include <string>

#include "board/board.h"
#include "fakes/apparmor_fake.h"
#include "fakes/fakes.h"
#include "support/rcu.h"
#include "process/process_init.h"
#include "support/log_console.h"
#include "morva/capability.h"
#include "morva/cred.h"
#include "morva/errno.h"
#include "morva/init.h"
#include "morva/notifier.h"
#include "morva/security.h"
#include "morva/sched.h"
#include "../../security/lsm.h"

namespace {

using namespace kernel;

// Boots the security framework repeatedly with different options and inspects the global tables,
// names, blob sizes and log it leaves behind. An option is delivered by looking up its registered
// setup function and calling it, as the boot code would, and the fixture's boot() passes all
// options before security_init() because the module order is settled there. That state is global,
// so it is reset around every test and again before a second boot within one. The second module is
// steered and observed through the result fields and call counters of its control block.
int run_option(const char *name, const char *value)
{
	for (const obs_kernel_param *p = setup_table_begin(); p < setup_table_end(); p++) {
		// Early options are skipped, so only those handled at the normal stage can be used here.
		if (!p->early && strcmp(p->str, name) == 0) {
			// A setup function may keep the pointer until security_init(), so the text must
			// outlive this call. Four buffers in turn let up to four options of one boot keep
			// separate texts; each holds 63 characters and longer text is cut.
			static char buf[4][64];
			static int next;
			char *b = buf[next++ % 4];
			snprintf(b, sizeof(buf[0]), "%s", value);
			return p->setup_func(b);
		}
	}
	ADD_FAILURE() << "no option " << name;
	return -1;
}

class Lsm : public ::testing::Test {
protected:
	board::machine machine;
	void SetUp() override
	{
		morva_test::process_init();
		morva_test::rcu_start();
		// Reset before as well as after, so that a test does not depend on what ran earlier in the
		// process.
		lsm_hosted_reset();
		apparmor_fake::reset();
	}
	void TearDown() override
	{
		lsm_hosted_reset();
		apparmor_fake::reset();
	}
	// Boots the framework with the given options ("name=" value pairs).
	std::string boot(std::initializer_list<std::pair<const char *, const char *>> options)
	{
		// Created before the options are run, so messages from their setup functions are captured
		// along with those of security_init().
		morva_test::LogConsole log;
		for (auto &o : options)
			EXPECT_EQ(run_option(o.first, o.second), 1);
		EXPECT_EQ(security_init(), 0);
		return log.out;
	}
	// The name list is null until a boot has built it, and a string cannot be made from null.
	std::string names() { return lsm_names ? lsm_names : "<none>"; }
};

TEST_F(Lsm, ModuleOrderFromTheBootOptions)
{
	struct {
		const char *what;
		std::initializer_list<std::pair<const char *, const char *>> options;
		const char *names;
		bool apparmor;
	} cases[] = {
		{"no options", {}, "capability", false},
		{"lsm= both", {{"lsm=", "capability,apparmor"}}, "capability,apparmor", true},
		{"lsm= apparmor only: capability still first", {{"lsm=", "apparmor"}}, "capability,apparmor", true},
		{"lsm= apparmor twice", {{"lsm=", "apparmor,apparmor"}}, "capability,apparmor", true},
		{"lsm= empty field and unknown", {{"lsm=", ",foo"}}, "capability", false},
		{"lsm= unknown before a known name", {{"lsm=", "foo,apparmor"}}, "capability,apparmor", true},
		{"security= apparmor", {{"security=", "apparmor"}}, "capability,apparmor", true},
		{"security= unknown", {{"security=", "foo"}}, "capability", false},
		{"security= superseded by lsm=", {{"security=", "apparmor"}, {"lsm=", "capability"}}, "capability", false},
	};
	for (auto &cs : cases) {
		// SetUp covers only the first row; without this each boot would add to the modules and
		// names of the one before.
		lsm_hosted_reset();
		apparmor_fake::reset();
		std::string log = boot(cs.options);
		std::string line = std::string("LSM: initializing lsm=") + cs.names + "\n";
		EXPECT_NE(log.find(line), std::string::npos) << cs.what << ": " << log;
		EXPECT_EQ(names(), cs.names) << cs.what;
		EXPECT_EQ(apparmor_enabled, cs.apparmor ? 1 : 0) << cs.what;
		// Capability is counted even when the options do not name it, so the total is never below
		// 1.
		EXPECT_EQ(lsm_active_cnt, cs.apparmor ? 2 : 1) << cs.what;
		EXPECT_EQ(lsm_idlist[0]->module_id, LSM_ID_CAPABILITY) << cs.what;
		if (cs.apparmor)
			EXPECT_EQ(lsm_idlist[1]->module_id, LSM_ID_APPARMOR) << cs.what;
		bool superseded = log.find("LSM: security=apparmor is ignored because it is superseded by lsm=capability\n") !=
				  std::string::npos;
		// The message must appear in this one row and nowhere else. The row is recognised by its
		// description, so the two texts have to stay equal.
		EXPECT_EQ(superseded, std::string(cs.what) == "security= superseded by lsm=") << cs.what;
	}
}

TEST_F(Lsm, LsmFileText)
{
	boot({{"lsm=", "capability,apparmor"}});
	char buf[64];
	loff_t pos = 0;
	std::string all;
	long n;
	// Read in small pieces from the current position; no trailing newline.
	while ((n = lsm_names_read(buf, 5, &pos)) > 0)
		all.append(buf, n);
	// The 19 characters arrive as 5, 5, 5 and 4. A negative result would also end the loop, so the
	// final 0 is checked separately.
	EXPECT_EQ(n, 0);
	EXPECT_EQ(all, "capability,apparmor");
	EXPECT_EQ(pos, (loff_t)all.size());
	// Position 11 is just past "capability,", leaving the 8 letters of the second name.
	pos = 11;
	EXPECT_EQ(lsm_names_read(buf, sizeof(buf), &pos), 8);
	EXPECT_EQ(std::string(buf, 8), "apparmor");
}

TEST_F(Lsm, DebugMessagesTellWhyEachModuleIsOrSkipped)
{
	// The debug option goes first, so that messages about the options after it are printed. The
	// leading comma makes an empty field, which is reported with an empty name.
	std::string log = boot({{"lsm.debug", ""}, {"lsm=", ",foo"}});
	for (const char *line : {
		     "LSM: boot arg lsm=,foo\n",
		     "LSM:   first ordered: capability (enabled)\n",
		     "LSM: cmdline ignored:  (not built into kernel)\n",
		     "LSM: cmdline ignored: foo (not built into kernel)\n",
		     "LSM: cmdline skipped: apparmor (not in requested order)\n",
		     "LSM: initializing capability\n",
		     "LSM: cred blob size       = 0\n",
	     })
		EXPECT_NE(log.find(line), std::string::npos) << line << " in\n" << log;
}

TEST_F(Lsm, LanesFollowTheModuleOrder)
{
	// The modules are named in reverse on purpose, and capability must still come first.
	boot({{"lsm=", "apparmor,capability"}});
	// capability holds lane 0 of its hooks, apparmor lane 1 of those and
	// lane 0 of the hooks capability lacks.
	EXPECT_EQ(static_calls_table.capable[0].entry->owner->module_id, LSM_ID_CAPABILITY);
	EXPECT_EQ(static_calls_table.capable[1].entry->owner->module_id, LSM_ID_APPARMOR);
	EXPECT_EQ(static_calls_table.cred_free[0].entry->owner->module_id, LSM_ID_APPARMOR);
	EXPECT_EQ(static_calls_table.cred_free[1].entry, nullptr);
	EXPECT_EQ(static_calls_table.settime[1].entry, nullptr);
	// No module here implements this hook, so its lane is switched off.
	EXPECT_EQ(static_calls_table.syslog[0].active_key->count, 0);

	// Lane 0 refusing ends the walk; allowing lets lane 1 answer.
	const cred *c = get_current()->cred;
	struct cred *none = prepare_creds();
	none->cap_effective = CAP_EMPTY_SET;
	EXPECT_EQ(security_capable(none, &init_user_ns, CAP_SYS_ADMIN, CAP_OPT_NONE), -EPERM);
	EXPECT_EQ(apparmor_fake::ctl.capable_calls, 0);
	// Differs from the -EPERM of lane 0, so the result shows which lane answered.
	apparmor_fake::ctl.capable_result = -EACCES;
	struct cred *full = prepare_creds();
	full->cap_effective = CAP_FULL_SET;
	EXPECT_EQ(security_capable(full, &init_user_ns, CAP_SYS_ADMIN, CAP_OPT_NONE), -EACCES);
	EXPECT_EQ(apparmor_fake::ctl.capable_calls, 1);
	abort_creds(none);
	abort_creds(full);
	(void)c;
}

TEST_F(Lsm, DefaultsOfHooksNoModuleImplements)
{
	boot({});
	char *ctx = nullptr;
	// Starts non-zero so that the clearing checked below can be seen.
	u32 len = 0, secid = 7;
	EXPECT_EQ(security_secid_to_secctx(1, &ctx, &len), -EOPNOTSUPP);
	EXPECT_EQ(security_socket_getpeersec_dgram(nullptr, nullptr, &secid), -ENOPROTOOPT);
	EXPECT_EQ(security_syslog(3), 0);
	EXPECT_EQ(security_fs_context_parse_param(nullptr, nullptr), -ENOPARAM);
	EXPECT_EQ(security_sb_set_mnt_opts(nullptr, nullptr, 0, nullptr), 0);
	int opts;
	// Null options are accepted with 0 above, but options that no module can take are an error.
	EXPECT_EQ(security_sb_set_mnt_opts(nullptr, &opts, 0, nullptr), -EOPNOTSUPP);
	EXPECT_EQ(security_getprocattr(get_current(), LSM_ID_APPARMOR, "current", &ctx), -EINVAL);
	// The secid getters clear their result first.
	security_current_getsecid_subj(&secid);
	EXPECT_EQ(secid, 0u);
	secid = 5;
	EXPECT_EQ(security_secctx_to_secid("x", 1, &secid), 0);
	EXPECT_EQ(secid, 0u);
	void *mnt_opts = nullptr;
	security_free_mnt_opts(&mnt_opts);
	EXPECT_EQ(mnt_opts, nullptr);
}

TEST_F(Lsm, PrctlOptionsNoModuleKnowsGiveENOSYS)
{
	boot({{"lsm=", "capability,apparmor"}});
	EXPECT_EQ(security_task_prctl(1000, 0, 0, 0, 0), -ENOSYS);
	// One call shows that lane 0 did not know the option and passed it on.
	EXPECT_EQ(apparmor_fake::ctl.prctl_calls, 1);
	// A capability option answered 0 by lane 0 is also offered to lane 1,
	// whose non-zero answer wins.
	apparmor_fake::ctl.prctl_result = -EPERM;
	EXPECT_EQ(security_task_prctl(7 /* get keep-caps */, 0, 0, 0, 0), -EPERM);
	// Lane 1 not knowing the option must not replace the 0 that lane 0 already gave.
	apparmor_fake::ctl.prctl_result = -ENOSYS;
	EXPECT_EQ(security_task_prctl(7, 0, 0, 0, 0), 0);
	EXPECT_EQ(security_task_prctl(23 /* read bounding set */, CAP_SYS_ADMIN, 0, 0, 0), 1);
}

TEST_F(Lsm, BlobOffsetsAndTotals)
{
	// Each call turns a requested size into that module's offset and adds the request to the
	// total. Offsets are rounded up to a multiple of 4: the first 5 bytes sit at 0, the next at 8,
	// and the total is 13, itself not rounded. The xattr slots follow the same rule, so 3 slots
	// move the next offset to 4 and the total to 5.
	struct lsm_blob_sizes a = {}, b = {};
	a.cred_bytes = 5;
	b.cred_bytes = 5;
	a.inode_bytes = 16;
	b.xattr_slots = 1;
	a.xattr_slots = 3;
	lsm_set_blob_sizes(&a);
	lsm_set_blob_sizes(&b);
	EXPECT_EQ(a.cred_bytes, 0);
	EXPECT_EQ(b.cred_bytes, 8);
	EXPECT_EQ(blob_sizes.cred_bytes, 13);
	// The inode blob starts with the framework's RCU header.
	EXPECT_EQ(a.inode_bytes, 8);
	// The 8-byte header plus the 16 bytes requested.
	EXPECT_EQ(blob_sizes.inode_bytes, 24);
	EXPECT_EQ(a.xattr_slots, 0);
	EXPECT_EQ(b.xattr_slots, 4);
	EXPECT_EQ(blob_sizes.xattr_slots, 5);
	EXPECT_EQ(blob_sizes.task_bytes, 0);
}

TEST_F(Lsm, BlobsOfCredentialsAndTasks)
{
	// Only capability: nothing carries a blob.
	boot({});
	struct cred *c = prepare_creds();
	ASSERT_NE(c, nullptr);
	EXPECT_EQ(c->security, nullptr);
	abort_creds(c);
	EXPECT_EQ(lsm_file_cache, nullptr);

	// The second boot needs the first one's state gone, or the sizes would add up.
	lsm_hosted_reset();
	apparmor_fake::reset();
	boot({{"lsm=", "capability,apparmor"}});
	EXPECT_EQ(blob_sizes.cred_bytes, 4);
	EXPECT_EQ(blob_sizes.file_bytes, 12);
	EXPECT_EQ(blob_sizes.sock_bytes, 8);
	EXPECT_EQ(blob_sizes.task_bytes, 40);
	EXPECT_EQ(blob_sizes.inode_bytes, 0);
	// The field held the requested size before the boot and now holds the offset, while the total
	// of 40 is in blob_sizes.
	EXPECT_EQ(apparmor_blob_sizes.task_bytes, 0) << "its offset";
	EXPECT_NE(lsm_file_cache, nullptr);
	// No module asks for inode bytes, so no cache is made for them.
	EXPECT_EQ(lsm_inode_cache, nullptr);
	EXPECT_NE(get_current()->security, nullptr) << "the boot task's blob";
	EXPECT_NE(get_current()->cred->security, nullptr) << "the boot credentials' blob";

	// Lets frees still pending from earlier steps run now, so they cannot disturb the count taken
	// below.
	morva_test::rcu_barrier();
	c = prepare_creds();
	ASSERT_NE(c, nullptr);
	ASSERT_NE(c->security, nullptr);
	int frees = apparmor_fake::ctl.cred_free_calls;
	abort_creds(c);
	// Credentials are freed through RCU, so the hook's count is complete only after the barrier.
	morva_test::rcu_barrier();
	EXPECT_EQ(apparmor_fake::ctl.cred_free_calls, frees + 1);

	// A failing allocation hook: the blob is released through every free
	// hook and the copy fails.
	apparmor_fake::ctl.cred_alloc_result = -ENOMEM;
	frees = apparmor_fake::ctl.cred_free_calls;
	EXPECT_EQ(prepare_creds(), nullptr);
	EXPECT_EQ(cred_alloc_blank(), nullptr);
	// One free for the failed copy and one for the failed blank set, both counted without waiting
	// for RCU.
	EXPECT_EQ(apparmor_fake::ctl.cred_free_calls, frees + 2);
}

TEST_F(Lsm, NotifierChain)
{
	// Static because a lambda used as a plain function pointer cannot capture locals.
	static int seen_event;
	static void *seen_data;
	notifier_block nb{};
	nb.notifier_call = [](notifier_block *, unsigned long event, void *data) {
		seen_event = (int)event;
		seen_data = data;
		return NOTIFY_OK;
	};
	ASSERT_EQ(register_blocking_lsm_notifier(&nb), 0);
	int payload;
	EXPECT_EQ(call_blocking_lsm_notifier(3, &payload), NOTIFY_OK);
	EXPECT_EQ(seen_event, 3);
	EXPECT_EQ(seen_data, &payload);
	// The block lives on this stack frame, so it has to leave the chain before the test returns.
	EXPECT_EQ(unregister_blocking_lsm_notifier(&nb), 0);
	seen_event = 0;
	// With nobody registered the chain reports that nothing was done, and the cleared event stays
	// 0.
	EXPECT_EQ(call_blocking_lsm_notifier(4, nullptr), NOTIFY_DONE);
	EXPECT_EQ(seen_event, 0);
}

TEST_F(Lsm, FailingModuleInitIsWarnedAndKeepsItsLanes)
{
	apparmor_fake::ctl.init_result = -EINVAL;
	fakes::reset_warnings();
	// boot() still expects security_init() to return 0, so one module's failure does not fail the
	// framework.
	boot({{"lsm=", "capability,apparmor"}});
	EXPECT_EQ(fakes::warn_count(), 1);
	// The -22 is the -EINVAL set above.
	EXPECT_EQ(fakes::last_warn().text, "apparmor failed to initialize: -22\n");
	EXPECT_EQ(apparmor_enabled, 1);
	// The lanes are filled although the module's init failed, so its hooks are still called.
	EXPECT_NE(static_calls_table.capable[1].entry, nullptr);
}

} // namespace
