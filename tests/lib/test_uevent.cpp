// Hot-plug event messages: byte-exact format, MODALIAS removal on unbind,
// environment limits, listeners, the helper program and synthetic events.
#include <cstring>
#include <initializer_list>
#include "kobject_fixture.h"
#include "morva/errno.h"
#include "support/timers.h"

using namespace kt;

namespace {

// Takes the length explicitly, so NUL bytes inside the literal survive; the usual conversion from
// a C string would stop at the first.
std::string S(const char *s, size_t n) { return std::string(s, n); }

// The strings, each followed by its NUL.
std::string nul_joined(std::initializer_list<std::string> parts)
{
	std::string out;
	for (auto &p : parts)
		out += p + S("\0", 1);
	return out;
}

// A kset with optional callbacks and one member under it.
struct fixture_objs {
	k::kset *ks;
	thing *dev;
};

// Two MODALIAS strings, one between other variables and one at the end, so that removing them has
// to close a gap in the middle as well as shorten the tail.
int modalias_uevent(const k::kobject *, k::kobj_uevent_env *env)
{
	EXPECT_EQ(k::add_uevent_var(env, "MAJOR=%d", 8), 0);
	EXPECT_EQ(k::add_uevent_var(env, "MODALIAS=of:Nuart"), 0);
	EXPECT_EQ(k::add_uevent_var(env, "MINOR=%d", 1), 0);
	EXPECT_EQ(k::add_uevent_var(env, "MODALIAS=second"), 0);
	return 0;
}
// A filter returns non-zero to let the event pass; only the object named "hidden" is held back.
int reject_filter(const k::kobject *kobj) { return strcmp(kobj->name, "hidden") != 0; }
const char *subsys_name(const k::kobject *) { return "block"; }
const char *null_name(const k::kobject *) { return nullptr; }
int failing_uevent(const k::kobject *, k::kobj_uevent_env *) { return -ENODEV; }

class UeventTest : public KobjTest {
protected:
	// The base fixture comes first. The helper path is emptied so that no program is started
	// unless a test asks for it, and net is registered so that broadcasts end up in net.received.
	void SetUp() override
	{
		KobjTest::SetUp();
		k::uevent_helper[0] = 0;
		ASSERT_EQ(k::uevent_net_init(fakes::as_net(&net)), 0);
	}
	void TearDown() override
	{
		k::uevent_net_exit(fakes::as_net(&net));
		k::uevent_helper[0] = 0;
		// Checked once the socket is gone: by then each message buffer must have been freed,
		// whatever path the test took.
		EXPECT_EQ(fakes::live_skbs(), 0);
		KobjTest::TearDown();
	}
	fixture_objs make(const k::kset_uevent_ops *ops, const char *devname = "dev0")
	{
		fixture_objs f;
		f.ks = k::kset_create_and_add("bus", ops, nullptr);
		EXPECT_NE(f.ks, nullptr);
		f.dev = new_thing();
		// Must be set before kobject_add: with no parent given, the object is placed under its
		// kset, which yields the path /bus/dev0.
		f.dev->kobj.kset = f.ks;
		EXPECT_EQ(k::kobject_add(&f.dev->kobj, nullptr, "%s", devname), 0);
		return f;
	}
	// The member goes before the kset that contains it. Dropping the last reference can itself
	// send a "remove" event, so tests that count events must allow for it.
	void drop(fixture_objs &f)
	{
		k::kobject_put(&f.dev->kobj);
		k::kset_unregister(f.ks);
	}
	std::string seq_str(long long n) { return "SEQNUM=" + std::to_string(n); }
	fakes::fake_net net;
};

TEST_F(UeventTest, AddMessageIsByteExactAndSeqnumsIncrease)
{
	auto f = make(nullptr);
	// The sequence counter is global and keeps growing over the tests, so expected numbers are
	// built from its value just before the event.
	long long seq = k::atomic64_read(&k::uevent_seqnum);
	ASSERT_EQ(k::kobject_uevent(&f.dev->kobj, k::KOBJ_ADD), 0);
	ASSERT_EQ(net.received.size(), 1u);
	// The message starts with an action@path header, followed by the environment strings. SEQNUM
	// comes last, after any variables supplied by the caller or the kset.
	std::string want =
		nul_joined({"add@/bus/dev0", "ACTION=add", "DEVPATH=/bus/dev0", "SUBSYSTEM=bus", seq_str(seq + 1)});
	EXPECT_EQ(net.received[0], want);
	EXPECT_TRUE(f.dev->kobj.state_add_uevent_sent);

	// Writable arrays, because envp is an array of char * and string literals are const.
	char extra1[] = "FOO=bar", extra2[] = "X=1";
	char *envp[] = {extra1, extra2, nullptr};
	ASSERT_EQ(k::kobject_uevent_env(&f.dev->kobj, k::KOBJ_CHANGE, envp), 0);
	ASSERT_EQ(net.received.size(), 2u);
	want = nul_joined({"change@/bus/dev0", "ACTION=change", "DEVPATH=/bus/dev0", "SUBSYSTEM=bus", "FOO=bar", "X=1",
			   seq_str(seq + 2)});
	EXPECT_EQ(net.received[1], want);
	// One message buffer per event.
	EXPECT_EQ(fakes::skb_allocations(), 2);
	drop(f);
}

TEST_F(UeventTest, UnbindDropsEveryModalias)
{
	static const k::kset_uevent_ops ops = {nullptr, subsys_name, modalias_uevent};
	auto f = make(&ops);
	long long seq = k::atomic64_read(&k::uevent_seqnum);
	ASSERT_EQ(k::kobject_uevent(&f.dev->kobj, k::KOBJ_UNBIND), 0);
	ASSERT_EQ(net.received.size(), 1u);
	// Both MODALIAS strings are gone, while MAJOR and MINOR keep their order and SEQNUM follows
	// directly. SUBSYSTEM is "block" from the callback instead of the kset's name.
	std::string want = nul_joined({"unbind@/bus/dev0", "ACTION=unbind", "DEVPATH=/bus/dev0", "SUBSYSTEM=block",
				       "MAJOR=8", "MINOR=1", seq_str(seq + 1)});
	EXPECT_EQ(net.received[0], want);
	// Other actions keep it.
	ASSERT_EQ(k::kobject_uevent(&f.dev->kobj, k::KOBJ_BIND), 0);
	// Searching for the three as one joined piece also proves that they are adjacent and in their
	// original order.
	EXPECT_NE(net.received[1].find(nul_joined({"MODALIAS=of:Nuart", "MINOR=1", "MODALIAS=second"})),
		  std::string::npos);
	drop(f);
}

TEST_F(UeventTest, FilteredSuppressedAndFailingEvents)
{
	static const k::kset_uevent_ops ops = {reject_filter, nullptr, nullptr};
	auto f = make(&ops, "hidden");
	// A filtered event counts as success, but the object is not marked as announced.
	EXPECT_EQ(k::kobject_uevent(&f.dev->kobj, k::KOBJ_ADD), 0);
	EXPECT_TRUE(net.received.empty());
	EXPECT_FALSE(f.dev->kobj.state_add_uevent_sent);
	drop(f);

	auto g = make(nullptr);
	// Set by hand on the object itself; the kset has no callbacks here, so nothing else could hold
	// the event back.
	g.dev->kobj.uevent_suppress = 1;
	EXPECT_EQ(k::kobject_uevent(&g.dev->kobj, k::KOBJ_CHANGE), 0);
	EXPECT_TRUE(net.received.empty());
	// "remove" marks the object even when suppressed.
	EXPECT_EQ(k::kobject_uevent(&g.dev->kobj, k::KOBJ_REMOVE), 0);
	EXPECT_TRUE(g.dev->kobj.state_remove_uevent_sent);
	drop(g);

	// A callback that returns no subsystem name drops the event without an error, unlike a failing
	// uevent callback, whose code is returned.
	static const k::kset_uevent_ops noname = {nullptr, null_name, nullptr};
	auto h = make(&noname);
	EXPECT_EQ(k::kobject_uevent(&h.dev->kobj, k::KOBJ_ADD), 0);
	EXPECT_TRUE(net.received.empty());
	drop(h);

	static const k::kset_uevent_ops failing = {nullptr, nullptr, failing_uevent};
	auto i = make(&failing);
	long long seq = k::atomic64_read(&k::uevent_seqnum);
	EXPECT_EQ(k::kobject_uevent(&i.dev->kobj, k::KOBJ_ADD), -ENODEV);
	EXPECT_TRUE(net.received.empty());
	// A failed event uses up no sequence number, so listeners see no gap.
	EXPECT_EQ(k::atomic64_read(&k::uevent_seqnum), seq);
	drop(i);

	// No kset anywhere up the chain.
	thing *lone = new_thing();
	ASSERT_EQ(k::kobject_add(&lone->kobj, nullptr, "lone"), 0);
	EXPECT_EQ(k::kobject_uevent(&lone->kobj, k::KOBJ_ADD), -EINVAL);
	k::kobject_put(&lone->kobj);
}

TEST_F(UeventTest, ListenersAndBroadcastResults)
{
	auto f = make(nullptr);
	// With nobody listening the event still succeeds, and the message is not even built.
	net.listeners = false;
	EXPECT_EQ(k::kobject_uevent(&f.dev->kobj, k::KOBJ_CHANGE), 0);
	EXPECT_EQ(fakes::skb_allocations(), 0);

	// A second namespace: one buffer, shared by both.
	net.listeners = true;
	fakes::fake_net net2;
	ASSERT_EQ(k::uevent_net_init(fakes::as_net(&net2)), 0);
	EXPECT_EQ(k::kobject_uevent(&f.dev->kobj, k::KOBJ_CHANGE), 0);
	EXPECT_EQ(fakes::skb_allocations(), 1);
	ASSERT_EQ(net2.received.size(), 1u);
	// The namespaces hold identical lists of one message, which also shows that the event sent
	// without listeners never reached net.
	EXPECT_EQ(net.received, net2.received);

	// -ENOBUFS from a broadcast is ignored, whereas another error such as -EPERM is passed to the
	// caller.
	net2.broadcast_result = -ENOBUFS;
	EXPECT_EQ(k::kobject_uevent(&f.dev->kobj, k::KOBJ_CHANGE), 0);
	net2.broadcast_result = -EPERM;
	EXPECT_EQ(k::kobject_uevent(&f.dev->kobj, k::KOBJ_CHANGE), -EPERM);
	// net2 is a local object, so it must be taken off the list of sockets before it goes out of
	// scope.
	k::uevent_net_exit(fakes::as_net(&net2));

	// A namespace of another user namespace is not on the untagged list.
	fakes::fake_net other;
	other.init_user_ns = false;
	ASSERT_EQ(k::uevent_net_init(fakes::as_net(&other)), 0);
	EXPECT_EQ(k::kobject_uevent(&f.dev->kobj, k::KOBJ_CHANGE), 0);
	EXPECT_TRUE(other.received.empty());
	k::uevent_net_exit(fakes::as_net(&other));

	fakes::fake_net bad;
	bad.fail_socket = true;
	auto seq = log_mark();
	EXPECT_EQ(k::uevent_net_init(fakes::as_net(&bad)), -ENODEV);
	EXPECT_TRUE(logged(seq, "kobject_uevent: unable to create netlink socket!"));
	drop(f);
}

TEST_F(UeventTest, EnvironmentLimits)
{
	// Zeroed memory, so the string count and the used length both start at 0.
	auto *env = static_cast<k::kobj_uevent_env *>(k::kzalloc(sizeof(k::kobj_uevent_env), GFP_KERNEL));
	for (int i = 0; i < k::UEVENT_NUM_ENVP; i++)
		ASSERT_EQ(k::add_uevent_var(env, "K%d=v", i), 0);
	EXPECT_EQ(k::add_uevent_var(env, "ONE=more"), -ENOMEM);
	EXPECT_EQ(fakes::last_warn().text, "add_uevent_var: too many keys\n");
	EXPECT_EQ(env->envp_idx, 64);
	// There is a slot after the last usable one, which keeps a full array null-terminated.
	EXPECT_EQ(env->envp[64], nullptr);
	k::kfree(env);

	// Filling the free space exactly is accepted; one byte more is refused.
	env = static_cast<k::kobj_uevent_env *>(k::kzalloc(sizeof(k::kobj_uevent_env), GFP_KERNEL));
	// Leaves exactly 100 bytes free: the string has UEVENT_BUFFER_SIZE - 101 characters and its
	// NUL takes one more. 100 letters then need 101 bytes and are refused, while 99 need 100 and
	// fit.
	std::string big(k::UEVENT_BUFFER_SIZE - 100 - 1, 'a');
	ASSERT_EQ(k::add_uevent_var(env, "%s", big.c_str()), 0);
	std::string too(100, 'b');
	fakes::reset_warnings();
	EXPECT_EQ(k::add_uevent_var(env, "%s", too.c_str()), -ENOMEM);
	EXPECT_EQ(fakes::last_warn().text, "add_uevent_var: buffer size too small\n");
	// The refused string left no entry behind, and the next one can still use the space.
	EXPECT_EQ(env->envp_idx, 1);
	std::string fits(99, 'c');
	EXPECT_EQ(k::add_uevent_var(env, "%s", fits.c_str()), 0);
	EXPECT_EQ(env->buflen, k::UEVENT_BUFFER_SIZE);
	k::kfree(env);
}

// Runs with ACTION, DEVPATH and SUBSYSTEM already in place, so it adds V3 to V60 and stops at 61
// entries. SEQNUM makes 62, and HOME and PATH bring the helper's array to 64.
int many_vars(const k::kobject *, k::kobj_uevent_env *env)
{
	// Fill up to 60 strings: with HOME and PATH the helper's array is full.
	while (env->envp_idx < 61)
		if (k::add_uevent_var(env, "V%d=x", env->envp_idx))
			return -ENOMEM;
	return 0;
}

TEST_F(UeventTest, HelperGetsArgvAndTerminatedEnvp)
{
	strcpy(k::uevent_helper, "/sbin/hotplug");
	auto f = make(nullptr);
	long long seq = k::atomic64_read(&k::uevent_seqnum);
	ASSERT_EQ(k::kobject_uevent(&f.dev->kobj, k::KOBJ_ADD), 0);
	ASSERT_EQ(fakes::umh_calls().size(), 1u);
	auto &c = fakes::umh_calls()[0];
	EXPECT_EQ(c.path, "/sbin/hotplug");
	// The helper gets its own path and the subsystem name as arguments. The action@path header of
	// the socket message is not passed on; the environment starts at ACTION.
	EXPECT_EQ(c.argv, (std::vector<std::string>{"/sbin/hotplug", "bus"}));
	EXPECT_EQ(c.envp, (std::vector<std::string>{"ACTION=add", "DEVPATH=/bus/dev0", "SUBSYSTEM=bus",
						    seq_str(seq + 1), "HOME=/", "PATH=/sbin:/bin:/usr/sbin:/usr/bin"}));
	EXPECT_TRUE(c.envp_terminated);
	// The last put sends "remove" to the helper as well.
	drop(f);
	ASSERT_EQ(fakes::umh_calls().size(), 2u);
	EXPECT_EQ(fakes::umh_calls()[1].envp[0], "ACTION=remove");

	// All 64 slots used: the array still ends in null.
	static const k::kset_uevent_ops ops = {nullptr, nullptr, many_vars};
	auto g = make(&ops);
	ASSERT_EQ(k::kobject_uevent(&g.dev->kobj, k::KOBJ_CHANGE), 0);
	ASSERT_EQ(fakes::umh_calls().size(), 3u);
	EXPECT_EQ(fakes::umh_calls()[2].envp.size(), 64u);
	EXPECT_TRUE(fakes::umh_calls()[2].envp_terminated);
	drop(g);
}

// One written line and its expected outcome. extra lists the strings that must stand between
// SUBSYSTEM and SEQNUM, in that order, and is empty for refused input.
struct synth_case {
	const char *text;
	int result;
	const char *warning; // null: no warning
	std::vector<std::string> extra;
};

TEST_F(UeventTest, SyntheticEvents)
{
	auto f = make(nullptr);
	// Accepted input is an action, optionally a UUID, then KEY=value pairs separated by single
	// spaces, with one final newline allowed. Without a UUID, SYNTH_UUID is 0. A space promises
	// another argument, so "change \n" fails, and the action must match as a whole word: "chan"
	// and "changes" are both unknown.
	const synth_case cases[] = {
		{"change", 0, nullptr, {"SYNTH_UUID=0"}},
		{"change\n", 0, nullptr, {"SYNTH_UUID=0"}},
		{"add 12345678-1234-1234-1234-123456789abc a=b\n", 0, nullptr,
		 {"SYNTH_UUID=12345678-1234-1234-1234-123456789abc", "SYNTH_ARG_a=b"}},
		{"move 12345678-1234-1234-1234-123456789abc k1=v1 K2=22", 0, nullptr,
		 {"SYNTH_UUID=12345678-1234-1234-1234-123456789abc", "SYNTH_ARG_k1=v1", "SYNTH_ARG_K2=22"}},
		{"change 12345678-1234-1234-1234-123456789abc", 0, nullptr,
		 {"SYNTH_UUID=12345678-1234-1234-1234-123456789abc"}},
		{"change x", -EINVAL, "incorrect uevent action arguments", {}},
		{"change \n", -EINVAL, "incorrect uevent action arguments", {}},
		{"change 12345678-1234-1234-1234-123456789abc a=", -EINVAL, "incorrect uevent action arguments", {}},
		{"change 12345678-1234-1234-1234-123456789abc =b", -EINVAL, "incorrect uevent action arguments", {}},
		{"change 12345678-1234-1234-1234-123456789abc a=b ", -EINVAL, "incorrect uevent action arguments", {}},
		{"change 12345678-1234-1234-1234-123456789abc a-x=b", -EINVAL, "incorrect uevent action arguments", {}},
		{"change 12345678-1234-1234-1234-123456789abcX", -EINVAL, "incorrect uevent action arguments", {}},
		{"chan", -EINVAL, "unknown uevent action string", {}},
		{"changes", -EINVAL, "unknown uevent action string", {}},
		{"", -EINVAL, "unknown uevent action string", {}},
		{"\n", -EINVAL, "unknown uevent action string", {}},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.text);
		net.received.clear();
		morva_test::advance_jiffies(600); // past the warning rate limit
		// Taken anew for each case, so a warning from an earlier case cannot satisfy this one.
		auto seq = log_mark();
		EXPECT_EQ(k::kobject_synth_uevent(&f.dev->kobj, c.text, strlen(c.text)), c.result);
		if (c.warning) {
			EXPECT_TRUE(logged(seq, std::string("synth uevent: /bus/dev0: ") + c.warning));
			EXPECT_TRUE(net.received.empty());
			continue;
		}
		ASSERT_EQ(net.received.size(), 1u);
		std::string m = net.received[0];
		// Builds the middle of the message as one piece; for "change" it is SUBSYSTEM=bus,
		// SYNTH_UUID=0 and SEQNUM= with a NUL between them. An unexpected extra variable would
		// break the match, while the sequence number itself is left open.
		std::string want = "SUBSYSTEM=bus";
		for (auto &e : c.extra)
			want += S("\0", 1) + e;
		// The length 8 is the leading NUL plus the seven characters of "SEQNUM=".
		EXPECT_NE(m.find(want + S("\0SEQNUM=", 8)), std::string::npos) << m;
	}
	drop(f);
}

} // namespace
