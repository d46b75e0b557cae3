// The capability module: capabilities across user namespaces, the exec
// transition with file capabilities of the three attribute revisions, uid
// changes, capset, the capability prctl options, the low-mapping check and
// the attribute conversions between namespaces.
#include <gtest/gtest.h>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "board/board.h"
#include "support/rcu.h"
#include "support/workqueue_drive.h"
#include "process/process_init.h"
#include "support/log_console.h"
#include "morva/binfmts.h"
#include "morva/capability.h"
#include "morva/cred.h"
#include "morva/errno.h"
#include "morva/security.h"
#include "morva/sched.h"
#include "morva/slab.h"
#include "morva/sysctl.h"
#include "morva/init.h"
#include "morva/user_namespace.h"

namespace kernel {
// Checks the capability rules by calling the hooks directly on hand-built credentials. The usual
// path is that creds() makes a known set, install() puts it on the current task, prepare_creds()
// copies it as the candidate, the hook edits or refuses that copy, and abort_creds() drops it
// after the checks. The task's credential pointers are shared by all steps, so the fixture saves
// them at the start and puts them back at the end. Some tests also change global settings and
// restore the defaults themselves, because later tests in the same process rely on them.
int cap_capable(const struct cred *cred, struct user_namespace *ns, int cap, unsigned int opts);
int cap_task_fix_setuid(struct cred *new_, const struct cred *old, int flags);
int cap_task_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4, unsigned long arg5);
int cap_capset(struct cred *new_, const struct cred *old, const kernel_cap_t *effective,
	       const kernel_cap_t *inheritable, const kernel_cap_t *permitted);
int cap_mmap_addr(unsigned long addr);
} // namespace kernel

namespace {

using namespace kernel;

constexpr u64 bit(int cap) { return 1ull << cap; }

// An on-disk "security.capability" value.
std::vector<u8> xattr(u32 magic, u64 permitted, u64 inheritable, int size, u32 rootid = 0)
{
	// Builds little-endian words: magic, low halves of permitted and inheritable, their high
	// halves, then the root id. The size decides how much of that exists: 12 bytes keep only the
	// low halves, 20 add the high halves and 24 add the root id.
	std::vector<u8> v(size, 0);
	// Writes whole words only, so a word that would cross the end is dropped; with size 3 even the
	// magic is missing and the bytes stay zero.
	auto put = [&](int off, u32 x) {
		if (off + 4 <= size)
			for (int i = 0; i < 4; i++)
				v[off + i] = (u8)(x >> (8 * i));
	};
	put(0, magic);
	put(4, (u32)permitted);
	put(8, (u32)inheritable);
	put(12, (u32)(permitted >> 32));
	put(16, (u32)(inheritable >> 32));
	put(20, rootid);
	return v;
}

class Caps : public ::testing::Test {
protected:
	board::machine machine;
	task_struct *me = nullptr;
	const cred *saved_real = nullptr, *saved = nullptr;
	// Tells whether the task's two pointers hold references taken by install(). Until then they
	// are the saved ones, which the fixture must not release.
	bool installed = false;
	void SetUp() override
	{
		morva_test::process_init();
		morva_test::rcu_start();
		// The namespace and security set-up runs once per process, while the fixture is built anew
		// for each test.
		static std::once_flag once;
		std::call_once(once, [] {
			user_namespaces_init();
			security_init();
		});
		me = get_current();
		saved_real = me->real_cred;
		saved = me->cred;
	}
	void TearDown() override
	{
		// The saved pointers go back first, so the task never points at credentials whose
		// references have been dropped. One reference is released for each of the two pointers.
		const cred *old_real = me->real_cred, *old = me->cred;
		me->real_cred = saved_real;
		me->cred = saved;
		if (installed) {
			put_cred(old_real);
			put_cred(old);
		}
		me->ptracer_cred = nullptr;
		// RCU callbacks finish before the work queue is drained, so that work they queue is run
		// here too and does not leak into the next test.
		morva_test::rcu_barrier();
		morva_test::run_work();
	}
	// Credentials in the initial namespace, whatever the task has now.
	cred *creds(unsigned int id, u64 caps)
	{
		const cred *cur = me->cred;
		// prepare_creds() copies whatever the task has now. Without this swap, a call made after a
		// child namespace was installed would copy that namespace as well.
		me->cred = saved;
		cred *c = prepare_creds();
		me->cred = cur;
		c->uid = c->euid = c->suid = c->fsuid = {id};
		c->gid = c->egid = c->sgid = c->fsgid = {id};
		// Permitted and effective start equal, so a capability passed in is both held and in
		// force. The caller owns the one reference returned and hands it to install() or drops it
		// with put_cred().
		c->cap_effective.val = c->cap_permitted.val = caps;
		c->cap_inheritable = c->cap_ambient = CAP_EMPTY_SET;
		c->cap_bounding = CAP_FULL_SET;
		c->securebits = 0;
		return c;
	}
	// The task's own credentials, counted as commit_creds expects.
	void install(cred *c)
	{
		const cred *old_real = me->real_cred, *old = me->cred;
		// Takes one reference for each pointer and then drops the caller's, leaving the task with
		// two. The caller must not put the credentials again.
		me->real_cred = get_cred(c);
		me->cred = get_cred(c);
		put_cred(c);
		// Credentials from an earlier install() are released only after the switch; the saved ones
		// are left alone.
		if (installed) {
			put_cred(old_real);
			put_cred(old);
		}
		installed = true;
	}
	const cred *now() { return me->cred; }
};

TEST_F(Caps, CapabilitiesAcrossUserNamespaces)
{
	cred *admin = creds(0, CAP_FULL_SET.val);
	cred *owner = creds(1000, 0);
	// Changes the given credentials in place, moving them into the new namespace. The outsider
	// made below has the same uid 1000 but stays in the initial namespace, which separates
	// ownership from membership.
	ASSERT_EQ(create_user_ns(owner), 0);   // owner's credentials now root of the child
	user_namespace *child = owner->user_ns;
	cred *outsider = creds(1000, 0);
	cred *stranger = creds(2000, 0);
	// The outsider holds no capabilities, yet passes in the child because its uid owns that
	// namespace. The same credentials fail in the parent, where ownership of the child counts for
	// nothing.
	struct {
		const char *what;
		const cred *c;
		user_namespace *ns;
		int result;
	} cases[] = {
		{"admin in the initial namespace", admin, &init_user_ns, 0},
		{"admin in a descendant", admin, child, 0},
		{"the owner, from the parent, in its child", outsider, child, 0},
		{"the owner in the parent", outsider, &init_user_ns, -EPERM},
		{"another user in the child", stranger, child, -EPERM},
		{"the child's root in the child", owner, child, 0},
		{"the child's root in the parent", owner, &init_user_ns, -EPERM},
	};
	for (auto &cs : cases)
		EXPECT_EQ(cap_capable(cs.c, cs.ns, CAP_SYS_ADMIN, CAP_OPT_NONE), cs.result) << cs.what;
	put_cred(admin);
	put_cred(owner);
	put_cred(outsider);
	put_cred(stranger);
}

struct exec_case {
	const char *what;
	unsigned int uid;       // the caller's uid (all its ids)
	u64 caps;               // the caller's permitted and effective sets
	int new_euid;           // a set-user-id program's owner, or -1
	std::vector<u8> value;  // the file's attribute; empty: none
	// When this is non-zero, the three fields below are not compared; the test then expects an
	// empty permitted set.
	int result;
	u64 permitted;
	u64 effective;
	// The rows expect true when a non-root caller gains permitted capabilities, even with an empty
	// effective set, and when the effective uid changes.
	bool secureexec;
};

TEST_F(Caps, ExecTransition)
{
	const u32 R1 = VFS_CAP_REVISION_1, R2 = VFS_CAP_REVISION_2, R3 = VFS_CAP_REVISION_3, EFF = VFS_CAP_FLAGS_EFFECTIVE;
	const u64 NET = bit(CAP_NET_ADMIN);
	// Sizes must match the revision: 12 bytes for 1, 20 for 2 and 24 for 3. A mismatch is an
	// error, but a revision 3 value owned by id 5000 is simply ignored and the exec goes on with
	// nothing gained. The set-user-id root program with file capabilities gets only the file's
	// set, not the full one.
	exec_case cases[] = {
		{"user, no file caps", 1000, 0, -1, {}, 0, 0, 0, false},
		{"root, no file caps", 0, CAP_FULL_SET.val, -1, {}, 0, CAP_FULL_SET.val, CAP_FULL_SET.val, false},
		{"user, revision 2 effective", 1000, 0, -1, xattr(R2 | EFF, NET, 0, 20), 0, NET, NET, true},
		{"user, revision 2 not effective", 1000, 0, -1, xattr(R2, NET, 0, 20), 0, NET, 0, true},
		{"user, revision 1", 1000, 0, -1, xattr(R1 | EFF, bit(CAP_CHOWN), 0, 12), 0, bit(CAP_CHOWN),
		 bit(CAP_CHOWN), true},
		{"user, revision 3 owned by root", 1000, 0, -1, xattr(R3 | EFF, NET, 0, 24, 0), 0, NET, NET, true},
		{"revision 3 owned by a non-root id: none", 1000, 0, -1, xattr(R3 | EFF, NET, 0, 24, 5000), 0, 0, 0,
		 false},
		{"bits above 40 masked off", 1000, 0, -1, xattr(R2 | EFF, ~0ull, 0, 20), 0, CAP_FULL_SET.val,
		 CAP_FULL_SET.val, true},
		{"revision 2 of the wrong size", 1000, 0, -1, xattr(R2, NET, 0, 16), -EINVAL, 0, 0, false},
		{"revision 1 of the wrong size", 1000, 0, -1, xattr(R1, NET, 0, 20), -EINVAL, 0, 0, false},
		{"unknown revision", 1000, 0, -1, xattr(0x04000000, NET, 0, 24), -EINVAL, 0, 0, false},
		{"shorter than the magic", 1000, 0, -1, xattr(R2, 0, 0, 3), -EINVAL, 0, 0, false},
		{"setuid root with file caps", 1000, 0, 0, xattr(R2 | EFF, NET, 0, 20), 0, NET, NET, true},
		{"setuid root without file caps", 1000, 0, 0, {}, 0, CAP_FULL_SET.val, CAP_FULL_SET.val, true},
		{"setuid to another user", 1000, 0, 2000, {}, 0, 0, 0, true},
	};
	morva_test::LogConsole log;
	for (auto &cs : cases) {
		cred *old = creds(cs.uid, cs.caps);
		install(old);
		// A copy of the installed credentials stands for the new program, so the hook can compare
		// it with what the task still has.
		cred *new_ = prepare_creds();
		if (cs.new_euid >= 0)
			new_->euid = {(unsigned int)cs.new_euid};
		linux_binprm bprm{};
		bprm.cred = new_;
		bprm.filename = "/bin/probe";
		// A null value with size 0 stands for a file without the attribute.
		int r = cap_bprm_creds_from_value(&bprm, cs.value.empty() ? nullptr : cs.value.data(),
						  (int)cs.value.size(), &init_user_ns);
		EXPECT_EQ(r, cs.result) << cs.what;
		if (r == 0) {
			EXPECT_EQ(new_->cap_permitted.val, cs.permitted) << cs.what;
			EXPECT_EQ(new_->cap_effective.val, cs.effective) << cs.what;
			EXPECT_EQ((bool)bprm.secureexec, cs.secureexec) << cs.what;
			// The saved and file-system ids must follow the final effective uid.
			EXPECT_TRUE(uid_eq(new_->suid, new_->euid) && uid_eq(new_->fsuid, new_->euid)) << cs.what;
			// Expected exactly when the new permitted set has a bit the caller lacked. A user
			// gaining CAP_NET_ADMIN sets it, while root going from the full set to the full set
			// does not.
			EXPECT_EQ(bprm.per_clear != 0, (cs.permitted & ~cs.caps) != 0) << cs.what;
		} else {
			EXPECT_EQ(new_->cap_permitted.val, 0u) << cs.what;
		}
		abort_creds(new_);
	}
	// Comes from the rows that fail with -EINVAL; the warning below comes from the set-user-id
	// root row that has file capabilities.
	EXPECT_TRUE(log.has("Invalid argument reading file caps for /bin/probe\n"));
	EXPECT_TRUE(log.has("warning: `/bin/probe' has both setuid-root and effective capabilities. Therefore not "
			    "raising all capabilities.\n"));
}

TEST_F(Caps, ExecTransitionLimits)
{
	const u64 NET = bit(CAP_NET_ADMIN);
	auto value = xattr(VFS_CAP_REVISION_2 | VFS_CAP_FLAGS_EFFECTIVE, NET, 0, 20);
	// Runs one exec as uid 1000 with no capabilities on a file granting CAP_NET_ADMIN. The tweak
	// is applied after the copy is made, so it alters the candidate credentials or the exec flags
	// but not the task's own set.
	auto run = [&](auto tweak, int *result) {
		cred *old = creds(1000, 0);
		install(old);
		cred *new_ = prepare_creds();
		linux_binprm bprm{};
		bprm.cred = new_;
		bprm.filename = "/bin/probe";
		tweak(bprm);
		*result = cap_bprm_creds_from_value(&bprm, value.data(), (int)value.size(), &init_user_ns);
		// Both results are read before abort_creds(), which may free the credentials.
		u64 permitted = new_->cap_permitted.val;
		kuid_t euid = new_->euid;
		abort_creds(new_);
		return std::make_pair(permitted, euid.val);
	};
	int r;
	// An effective file capability outside the bounding set fails the exec.
	auto p = run([](linux_binprm &b) { cap_lower(b.cred->cap_bounding, CAP_NET_ADMIN); }, &r);
	EXPECT_EQ(r, -EPERM);
	EXPECT_EQ(p.first, 0u);
	// Traced by an unprivileged tracer: no gain over the old permitted set.
	cred *tracer = creds(1000, 0);
	me->ptracer_cred = tracer;
	p = run([](linux_binprm &b) { b.unsafe = LSM_UNSAFE_PTRACE; }, &r);
	EXPECT_EQ(r, 0);
	EXPECT_EQ(p.first, 0u);
	// The task only borrows this pointer, so it is cleared before the reference is dropped.
	me->ptracer_cred = nullptr;
	put_cred(tracer);
	// No new privileges: a set-user-id program keeps the real uid.
	p = run([](linux_binprm &b) {
		b.unsafe = LSM_UNSAFE_NO_NEW_PRIVS;
		b.cred->euid = {0};
	}, &r);
	EXPECT_EQ(r, 0);
	// The uid of 0 set by the tweak is taken back to 1000 while the exec itself still succeeds.
	EXPECT_EQ(p.second, 1000u);
	// File capabilities switched off.
	file_caps_enabled = 0;
	p = run([](linux_binprm &) {}, &r);
	// Restored at once because the switch is global and would disable file capabilities for later
	// tests.
	file_caps_enabled = 1;
	EXPECT_EQ(r, 0);
	EXPECT_EQ(p.first, 0u);
}

TEST_F(Caps, UidChangesFollowTheCapabilitySets)
{
	// Leaving root empties all three sets. Keep-caps saves only the permitted set, and the
	// no-fixup bit leaves everything as it was. Moving just the fs id removes the file-system
	// capabilities from the effective set and touches neither permitted nor ambient.
	struct {
		const char *what;
		unsigned int securebits;
		// Passed to the hook as its flags. Kind 8 changes only the fs id, the other rows change
		// the real, effective and saved ids, and 3 is refused.
		int kind;
		unsigned int new_uid;      // all ids (or the fs id for kind 8)
		u64 permitted, effective, ambient;
		int result;
	} cases[] = {
		{"root to user", 0, 4, 1000, 0, 0, 0, 0},
		{"root to user, keep-caps", SECBIT_KEEP_CAPS, 4, 1000, CAP_FULL_SET.val, 0, 0, 0},
		{"root to user, no fixup", SECBIT_NO_SETUID_FIXUP, 4, 1000, CAP_FULL_SET.val, CAP_FULL_SET.val,
		 bit(CAP_CHOWN), 0},
		{"root to root", 0, 1, 0, CAP_FULL_SET.val, CAP_FULL_SET.val, bit(CAP_CHOWN), 0},
		{"fs id to user", 0, 8, 1000, CAP_FULL_SET.val, CAP_FULL_SET.val & ~CAP_FS_SET.val, bit(CAP_CHOWN), 0},
		{"unknown kind", 0, 3, 1000, 0, 0, 0, -EINVAL},
	};
	for (auto &cs : cases) {
		cred *old = creds(0, CAP_FULL_SET.val);
		// An ambient capability has to be both permitted and inheritable, so CAP_CHOWN is put in
		// this set as well as in the ambient one.
		old->cap_inheritable.val = bit(CAP_CHOWN);
		old->cap_ambient.val = bit(CAP_CHOWN);
		old->securebits = cs.securebits;
		install(old);
		cred *new_ = prepare_creds();
		if (cs.kind == 8)
			new_->fsuid = {cs.new_uid};
		else
			new_->uid = new_->euid = new_->suid = {cs.new_uid};
		EXPECT_EQ(cap_task_fix_setuid(new_, now(), cs.kind), cs.result) << cs.what;
		if (cs.result == 0) {
			EXPECT_EQ(new_->cap_permitted.val, cs.permitted) << cs.what;
			EXPECT_EQ(new_->cap_effective.val, cs.effective) << cs.what;
			EXPECT_EQ(new_->cap_ambient.val, cs.ambient) << cs.what;
		}
		abort_creds(new_);
	}
	// Back to root through the fs id: the permitted part of the fs set.
	cred *old = creds(0, bit(CAP_CHOWN) | bit(CAP_SYS_ADMIN));
	old->fsuid = {1000};
	// Starts with nothing effective, so whatever is there after the call was raised by the move
	// back to fs id 0.
	old->cap_effective = CAP_EMPTY_SET;
	install(old);
	cred *new_ = prepare_creds();
	new_->fsuid = {0};
	EXPECT_EQ(cap_task_fix_setuid(new_, now(), 8), 0);
	// CAP_SYS_ADMIN is permitted too but is not in the file-system set, so it stays out.
	EXPECT_EQ(new_->cap_effective.val, bit(CAP_CHOWN));
	abort_creds(new_);
}

TEST_F(Caps, Capset)
{
	const u64 A = bit(CAP_CHOWN), B = bit(CAP_KILL), P = bit(CAP_SETPCAP);
	// The new permitted set may not exceed the old one, and effective may not exceed the new
	// permitted set. Inheritable bits beyond the old permitted set need CAP_SETPCAP, and even then
	// a bit missing from the bounding set is refused.
	struct {
		const char *what;
		// The old permitted set is also the old effective set, so including P is enough to make
		// CAP_SETPCAP usable.
		u64 old_perm, old_inh, bounding;
		u64 eff, inh, perm;
		int result;
	} cases[] = {
		{"drop to a subset", A | B, 0, CAP_FULL_SET.val, A, 0, A, 0},
		{"raise permitted", A, 0, CAP_FULL_SET.val, A, 0, A | B, -EPERM},
		{"effective beyond permitted", A, 0, CAP_FULL_SET.val, A | B, 0, A, -EPERM},
		{"inheritable from permitted", A, 0, CAP_FULL_SET.val, 0, A, A, 0},
		{"inheritable beyond, no setpcap", A, 0, CAP_FULL_SET.val, 0, B, A, -EPERM},
		{"inheritable beyond, setpcap", A | P, 0, CAP_FULL_SET.val, 0, B, A | P, 0},
		{"inheritable outside the bounding set", A | P, 0, CAP_FULL_SET.val & ~B, 0, B, A | P, -EPERM},
	};
	for (auto &cs : cases) {
		cred *old = creds(0, cs.old_perm);
		old->cap_inheritable.val = cs.old_inh;
		old->cap_bounding.val = cs.bounding;
		install(old);
		cred *new_ = prepare_creds();
		// Placed on the copy so that the hook has an ambient bit to trim.
		new_->cap_ambient.val = A;
		kernel_cap_t e{cs.eff}, i{cs.inh}, p{cs.perm};
		EXPECT_EQ(cap_capset(new_, now(), &e, &i, &p), cs.result) << cs.what;
		if (cs.result == 0) {
			EXPECT_EQ(new_->cap_permitted.val, cs.perm) << cs.what;
			// With A asked for as both permitted and inheritable, the bit survives; dropping to a
			// subset with no inheritable bits leaves 0.
			EXPECT_EQ(new_->cap_ambient.val, A & cs.perm & cs.inh) << "ambient follows: " << cs.what;
		}
		abort_creds(new_);
	}
}

TEST_F(Caps, PrctlOptions)
{
	// Marks an option the module does not handle, which differs from one it refuses.
	const long ENOSYS_ = -ENOSYS;
	struct step {
		int option;
		unsigned long a2, a3, a4;
		long result;
	};
	struct {
		const char *what;
		u64 caps;
		u64 inheritable;
		unsigned int securebits;
		// Steps run in order on the same credentials, so later ones depend on earlier ones: after
		// option 24 drops CAP_KILL, option 23 reads it as 0. Without CAP_SETPCAP even the
		// out-of-range 41 gives -EPERM, so permission is checked before range. Raising CAP_KILL as
		// ambient fails because it is permitted but not inheritable.
		std::vector<step> steps;
		unsigned int securebits_after;
		u64 bounding_after;
		u64 ambient_after;
	} cases[] = {
		{"keep-caps", CAP_FULL_SET.val, 0, 0, {{8, 1, 0, 0, 0}, {7, 0, 0, 0, 1}, {8, 2, 0, 0, -EINVAL}},
		 SECBIT_KEEP_CAPS, CAP_FULL_SET.val, 0},
		{"keep-caps locked", CAP_FULL_SET.val, 0, SECBIT_KEEP_CAPS_LOCKED, {{8, 1, 0, 0, -EPERM}},
		 SECBIT_KEEP_CAPS_LOCKED, CAP_FULL_SET.val, 0},
		{"bounding read and drop", CAP_FULL_SET.val, 0, 0,
		 {{23, CAP_KILL, 0, 0, 1}, {24, CAP_KILL, 0, 0, 0}, {23, CAP_KILL, 0, 0, 0}, {23, 41, 0, 0, -EINVAL},
		  {24, 41, 0, 0, -EINVAL}},
		 0, CAP_FULL_SET.val & ~bit(CAP_KILL), 0},
		{"drop without setpcap", 0, 0, 0, {{24, 41, 0, 0, -EPERM}, {24, CAP_KILL, 0, 0, -EPERM}}, 0,
		 CAP_FULL_SET.val, 0},
		{"secure bits", CAP_FULL_SET.val, 0, 0,
		 {{28, 0x100, 0, 0, -EPERM}, {28, SECBIT_NOROOT | SECBIT_NOROOT_LOCKED, 0, 0, 0},
		  {28, SECBIT_NOROOT_LOCKED, 0, 0, -EPERM}, {28, SECBIT_NOROOT, 0, 0, -EPERM},
		  {27, 0, 0, 0, SECBIT_NOROOT | SECBIT_NOROOT_LOCKED}},
		 SECBIT_NOROOT | SECBIT_NOROOT_LOCKED, CAP_FULL_SET.val, 0},
		{"secure bits without setpcap", 0, 0, 0, {{28, SECBIT_KEEP_CAPS, 0, 0, -EPERM}}, 0, CAP_FULL_SET.val, 0},
		{"ambient", bit(CAP_CHOWN) | bit(CAP_KILL), bit(CAP_CHOWN), 0,
		 {{47, 2, CAP_KILL, 0, -EPERM}, {47, 2, CAP_CHOWN, 0, 0}, {47, 1, CAP_CHOWN, 0, 1}, {47, 1, 41, 0, -EINVAL},
		  {47, 2, CAP_CHOWN, 1, -EINVAL}, {47, 9, CAP_CHOWN, 0, -EINVAL}, {47, 4, 1, 0, -EINVAL}},
		 0, CAP_FULL_SET.val, bit(CAP_CHOWN)},
		{"ambient lowered and cleared", bit(CAP_CHOWN), bit(CAP_CHOWN), 0,
		 {{47, 2, CAP_CHOWN, 0, 0}, {47, 3, CAP_CHOWN, 0, 0}, {47, 1, CAP_CHOWN, 0, 0}, {47, 2, CAP_CHOWN, 0, 0},
		  {47, 4, 0, 0, 0}},
		 0, CAP_FULL_SET.val, 0},
		{"ambient raise refused by the secure bit", bit(CAP_CHOWN), bit(CAP_CHOWN), SECBIT_NO_CAP_AMBIENT_RAISE,
		 {{47, 2, CAP_CHOWN, 0, -EPERM}}, SECBIT_NO_CAP_AMBIENT_RAISE, CAP_FULL_SET.val, 0},
		{"other options", CAP_FULL_SET.val, 0, 0, {{1000, 0, 0, 0, ENOSYS_}}, 0, CAP_FULL_SET.val, 0},
	};
	for (auto &cs : cases) {
		cred *c = creds(0, cs.caps);
		c->cap_inheritable.val = cs.inheritable;
		c->securebits = cs.securebits;
		install(c);
		for (auto &s : cs.steps)
			EXPECT_EQ(cap_task_prctl(s.option, s.a2, s.a3, s.a4, 0), s.result)
				<< cs.what << ": option " << s.option << " " << s.a2 << " " << s.a3;
		// Read through now() and not through c, since an option that changes something can replace
		// the task's credentials and release the old ones.
		EXPECT_EQ(now()->securebits, cs.securebits_after) << cs.what;
		EXPECT_EQ(now()->cap_bounding.val, cs.bounding_after) << cs.what;
		EXPECT_EQ(now()->cap_ambient.val, cs.ambient_after) << cs.what;
	}
}

TEST_F(Caps, LowMappingsNeedRawio)
{
	install(creds(1000, 0));
	// 4095 is the last address below the 4096 limit, and 4096 is the first that needs no
	// capability.
	EXPECT_EQ(cap_mmap_addr(4095), -EPERM);
	EXPECT_EQ(cap_mmap_addr(4096), 0);
	install(creds(0, bit(CAP_SYS_RAWIO)));
	// Cleared first, so that finding it set below proves the capability check recorded its use.
	me->flags &= ~PF_SUPERPRIV;
	EXPECT_EQ(cap_mmap_addr(0), 0);
	EXPECT_TRUE(me->flags & PF_SUPERPRIV);
}

TEST_F(Caps, MinimumMappingAddressRow)
{
	const ctl_table *row = &min_addr_sysctl_table[0];
	EXPECT_STREQ(row->procname, "mmap_min_addr");
	EXPECT_EQ(row->mode, 0644);
	// The length goes in as the text size for a write or the buffer size for a read, and comes out
	// as the number of bytes produced. The text must fit in 64 bytes.
	auto rw = [&](int write, std::string text, std::string *out) {
		char buf[64] = {};
		memcpy(buf, text.data(), text.size());
		size_t len = write ? text.size() : sizeof(buf);
		loff_t pos = 0;
		int r = mmap_min_addr_handler(row, write, buf, &len, &pos);
		if (out)
			*out = std::string(buf, len);
		return r;
	};
	std::string text;
	install(creds(1000, 0));
	EXPECT_EQ(rw(0, "", &text), 0);
	EXPECT_EQ(text, "4096\n");
	EXPECT_EQ(rw(1, "0", nullptr), -EPERM);
	// The refused write must leave the old value in place.
	EXPECT_EQ(dac_mmap_min_addr, 4096u);
	install(creds(0, bit(CAP_SYS_RAWIO)));
	EXPECT_EQ(rw(1, "8192", nullptr), 0);
	EXPECT_EQ(mmap_min_addr, 8192u) << "the effective limit follows";
	// Also returns the global limit to 4096, which the low-mapping test relies on.
	EXPECT_EQ(rw(1, "4096", nullptr), 0);
	EXPECT_EQ(mmap_min_addr, 4096u);
}

TEST_F(Caps, IntegrityAuditOption)
{
	// Finds the option in the boot parameter table and hands it a writable copy of the text. An
	// option that is not registered gives -1, which fails the check for 1 below.
	auto option = [](const char *value) {
		for (const obs_kernel_param *p = setup_table_begin(); p < setup_table_end(); p++)
			if (!strcmp(p->str, "integrity_audit=")) {
				char buf[16];
				snprintf(buf, sizeof(buf), "%s", value);
				return p->setup_func(buf);
			}
		return -1;
	};
	struct {
		const char *value;
		int before, after;
	} cases[] = {{"1", 0, 1}, {"abc", 1, 1}, {"0", 1, 0}, {"0x10", 0, 1}, {"abc", 0, 0}};
	// The text "abc" is tried from both 0 and 1 and keeps either value, so bad text changes
	// nothing, while "0x10" is read as a number and turns the setting on. The handler returns 1 in
	// every row.
	for (auto &cs : cases) {
		integrity_audit_info = cs.before;
		EXPECT_EQ(option(cs.value), 1);
		EXPECT_EQ(integrity_audit_info, cs.after) << cs.value;
	}
	integrity_audit_info = 0;
}

TEST_F(Caps, AttributeValuesBetweenNamespaces)
{
	const u32 R2 = VFS_CAP_REVISION_2, R3 = VFS_CAP_REVISION_3, EFF = VFS_CAP_FLAGS_EFFECTIVE;
	// Written by root of the initial namespace: revision 2 is stored as is.
	install(creds(0, CAP_FULL_SET.val));
	auto v2 = xattr(R2 | EFF, bit(CAP_NET_ADMIN), 0, 20);
	// Allocated on the heap and passed by address because the converter can swap the buffer for a
	// larger one, as the 20 to 24 byte case below requires. The caller frees whatever the pointer
	// holds afterwards.
	void *value = kmemdup(v2.data(), v2.size(), GFP_KERNEL);
	EXPECT_EQ(cap_convert_value(&init_user_ns, &value, 20), 20);
	kfree(value);
	for (u32 bad : {R2 | 2u, R3 | 2u, 0x05000000u}) {
		// The size is right for the revision, so only the stray flag bit or the unknown revision
		// can be the cause of the refusal.
		auto b = xattr(bad, 0, 0, bad >> 24 == 3 ? 24 : 20);
		value = kmemdup(b.data(), b.size(), GFP_KERNEL);
		EXPECT_EQ(cap_convert_value(&init_user_ns, &value, b.size()), -EINVAL) << std::hex << bad;
		kfree(value);
	}

	// Written from inside a namespace whose root is uid 100000: stored as
	// revision 3 owned by 100000.
	cred *c = creds(0, CAP_FULL_SET.val);
	ASSERT_EQ(create_user_ns(c), 0);
	user_namespace *ns = c->user_ns;
	// Ids 0 to 999 inside become 100000 to 100999 outside, so root inside is 100000.
	char map[] = "0 100000 1000\n";
	loff_t pos = 0;
	ASSERT_EQ(map_write_text(ns, id_map_kind::uid, saved, map, strlen(map), &pos), (long)strlen(map));
	install(c);
	value = kmemdup(v2.data(), v2.size(), GFP_KERNEL);
	// Four bytes longer than the input, for the root id added at the end.
	ASSERT_EQ(cap_convert_value(&init_user_ns, &value, 20), 24);
	auto stored = std::vector<u8>((u8 *)value, (u8 *)value + 24);
	kfree(value);
	EXPECT_EQ(stored, xattr(R3 | EFF, bit(CAP_NET_ADMIN), 0, 24, 100000));

	// Read back inside: revision 2 (owned by the reader's root).
	void *out = nullptr;
	EXPECT_EQ(cap_value_for_reader(stored.data(), 24, &init_user_ns, &out), 20);
	EXPECT_EQ(std::vector<u8>((u8 *)out, (u8 *)out + 20), v2);
	kfree(out);
	// Exec inside honours it.
	cpu_vfs_cap_data caps;
	// The root id comes back as the outer id 100000, not as the 0 seen inside.
	EXPECT_EQ(vfs_caps_from_value(stored.data(), 24, &init_user_ns, &caps), 0);
	EXPECT_EQ(caps.rootid.val, 100000u);
	// Read from the initial namespace: revision 3 with the owner's id.
	install(creds(0, CAP_FULL_SET.val));
	EXPECT_EQ(cap_value_for_reader(stored.data(), 24, &init_user_ns, &out), 24);
	EXPECT_EQ(std::vector<u8>((u8 *)out, (u8 *)out + 24), stored);
	kfree(out);
	// A reader in an unrelated namespace whose chain does not own it.
	cred *other = creds(0, CAP_FULL_SET.val);
	ASSERT_EQ(create_user_ns(other), 0);
	install(other);
	// This namespace has no id map, so it has no id for 100000. Exec treats the value as absent,
	// while a reader gets an error because the owner cannot be expressed.
	EXPECT_EQ(vfs_caps_from_value(stored.data(), 24, &init_user_ns, &caps), -ENODATA);
	EXPECT_EQ(cap_value_for_reader(stored.data(), 24, &init_user_ns, &out), -EOVERFLOW);
}

} // namespace
