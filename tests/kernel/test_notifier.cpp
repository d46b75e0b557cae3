// Notifier chains: priority order, duplicates, robust rollback, removal
// during a walk, the error-code conversions and the boot-time shortcut.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "fakes/fakes.h"
#include "morva/errno.h"
#include "morva/notifier.h"
#include "morva/start_kernel.h"

namespace k = kernel;

namespace {

// A block that records its name and the action in a shared log and
// answers with a chosen code.
struct probe {
	// Must stay the first member, as probe_call casts the block pointer back to the probe.
	k::notifier_block nb;
	std::string name;
	int code;
	std::vector<std::string> *log;
	bool unregister_self = false;
	// Only used with unregister_self, and must then point to the chain the block is on.
	k::raw_notifier_head *chain = nullptr;
};

int probe_call(k::notifier_block *nb, unsigned long action, void *data)
{
	probe *p = reinterpret_cast<probe *>(nb);
	p->log->push_back(p->name + ":" + std::to_string(action));
	if (p->unregister_self)
		k::raw_notifier_chain_unregister(p->chain, nb);
	return p->code;
}

struct Notifier : ::testing::Test {
	std::vector<std::string> log;
	std::vector<probe> probes;
	// system_state is global and this fixture changes it, so the old value is kept here and put
	// back in TearDown.
	k::system_states saved_state = k::system_state;

	void SetUp() override
	{
		fakes::reset_warnings();
		k::system_state = k::SYSTEM_RUNNING;
		// make() returns pointers into this vector and the chains link the blocks through them.
		// Growing past the reserved room would move the probes and leave the chains pointing at
		// freed memory, so a test may make at most 8 probes between clears.
		probes.reserve(8);
	}
	void TearDown() override { k::system_state = saved_state; }

	k::notifier_block *make(const char *name, int prio, int code = k::NOTIFY_OK)
	{
		// The block's initializers are the callback, the next pointer and the priority. The
		// members left out keep their defaults, so a probe does not unregister itself.
		probes.push_back({{probe_call, nullptr, prio}, name, code, &log});
		return &probes.back().nb;
	}
};

TEST_F(Notifier, EveryKindRunsInPriorityOrderEqualPrioritiesInRegistrationOrder)
{
	k::raw_notifier_head raw = RAW_NOTIFIER_INIT(raw);
	k::atomic_notifier_head atomic = ATOMIC_NOTIFIER_INIT(atomic);
	k::blocking_notifier_head blocking = BLOCKING_NOTIFIER_INIT(blocking);
	// priorities 10, 0, 10, -5, 20 in that order
	const int prios[] = {10, 0, 10, -5, 20};
	const char *names[] = {"a", "b", "c", "d", "e"};
	// 20 comes first, then the two blocks of priority 10 in the order they were registered, then 0
	// and -5.
	const std::vector<std::string> want = {"e:7", "a:7", "c:7", "b:7", "d:7"};

	struct {
		const char *kind;
		std::function<int(k::notifier_block *)> reg;
		std::function<int()> call;
	} kinds[] = {
		{"raw", [&](k::notifier_block *n) { return k::raw_notifier_chain_register(&raw, n); },
		 [&] { return k::raw_notifier_call_chain(&raw, 7, nullptr); }},
		{"atomic", [&](k::notifier_block *n) { return k::atomic_notifier_chain_register(&atomic, n); },
		 [&] { return k::atomic_notifier_call_chain(&atomic, 7, nullptr); }},
		{"blocking", [&](k::notifier_block *n) { return k::blocking_notifier_chain_register(&blocking, n); },
		 [&] { return k::blocking_notifier_call_chain(&blocking, 7, nullptr); }},
	};
	for (auto &kind : kinds) {
		SCOPED_TRACE(kind.kind);
		// Each kind has its own head, so the chain whose blocks go away here is not called again.
		// clear() keeps the vector's capacity, so the reserved room is still there.
		probes.clear();
		log.clear();
		EXPECT_EQ(kind.call(), k::NOTIFY_DONE) << "an empty chain answers 0";
		EXPECT_TRUE(log.empty());
		for (int i = 0; i < 5; i++)
			ASSERT_EQ(kind.reg(make(names[i], prios[i], i == 3 ? 0x42 : k::NOTIFY_OK)), 0);
		// The block with index 3 has the lowest priority, -5, so it runs last and its 0x42
		// replaces the NOTIFY_OK of those before it.
		EXPECT_EQ(kind.call(), 0x42) << "the last callback's code";
		EXPECT_EQ(log, want);
	}
}

TEST_F(Notifier, DuplicateRegistrationWarnsAndLeavesTheChain)
{
	k::raw_notifier_head raw = RAW_NOTIFIER_INIT(raw);
	k::notifier_block *a = make("a", 1);
	k::notifier_block *b = make("b", 0);
	ASSERT_EQ(k::raw_notifier_chain_register(&raw, a), 0);
	ASSERT_EQ(k::raw_notifier_chain_register(&raw, b), 0);
	EXPECT_EQ(k::raw_notifier_chain_register(&raw, b), -EEXIST);
	EXPECT_EQ(fakes::warn_count(), 1);
	EXPECT_NE(fakes::last_warn().text.find("already registered"), std::string::npos);
	k::raw_notifier_call_chain(&raw, 1, nullptr);
	// The refused second registration left b on the chain once, still after a.
	EXPECT_EQ(log, (std::vector<std::string>{"a:1", "b:1"}));
	EXPECT_EQ(k::raw_notifier_chain_unregister(&raw, b), 0);
	EXPECT_EQ(k::raw_notifier_chain_unregister(&raw, b), -ENOENT);
}

TEST_F(Notifier, UniquePriorityRefusesAnEqualOne)
{
	k::atomic_notifier_head atomic = ATOMIC_NOTIFIER_INIT(atomic);
	k::blocking_notifier_head blocking = BLOCKING_NOTIFIER_INIT(blocking);
	ASSERT_EQ(k::atomic_notifier_chain_register_unique_prio(&atomic, make("a", 5)), 0);
	EXPECT_EQ(k::atomic_notifier_chain_register_unique_prio(&atomic, make("b", 5)), -EBUSY);
	// Only an equal priority is refused; 4 next to 5 is accepted.
	EXPECT_EQ(k::atomic_notifier_chain_register_unique_prio(&atomic, make("c", 4)), 0);
	ASSERT_EQ(k::blocking_notifier_chain_register_unique_prio(&blocking, make("d", 5)), 0);
	EXPECT_EQ(k::blocking_notifier_chain_register_unique_prio(&blocking, make("e", 5)), -EBUSY);
	k::atomic_notifier_call_chain(&atomic, 0, nullptr);
	// b was refused and so never called; d and e belong to the other chain, which is not called.
	EXPECT_EQ(log, (std::vector<std::string>{"a:0", "c:0"}));
	EXPECT_FALSE(k::atomic_notifier_call_chain_is_empty(&atomic));
	// a and c are probes 0 and 2. Probe 1 is the refused b, which is on no chain.
	EXPECT_EQ(k::atomic_notifier_chain_unregister(&atomic, &probes[0].nb), 0);
	EXPECT_EQ(k::atomic_notifier_chain_unregister(&atomic, &probes[2].nb), 0);
	EXPECT_TRUE(k::atomic_notifier_call_chain_is_empty(&atomic));
}

TEST_F(Notifier, StopMaskEndsTheWalk)
{
	k::raw_notifier_head raw = RAW_NOTIFIER_INIT(raw);
	k::raw_notifier_chain_register(&raw, make("a", 3));
	k::raw_notifier_chain_register(&raw, make("b", 2, k::NOTIFY_STOP));
	k::raw_notifier_chain_register(&raw, make("c", 1));
	// The walk ends at b because its code has the stop bit set, and that code is the result; c is
	// not called.
	EXPECT_EQ(k::raw_notifier_call_chain(&raw, 9, nullptr), k::NOTIFY_STOP);
	EXPECT_EQ(log, (std::vector<std::string>{"a:9", "b:9"}));
}

TEST_F(Notifier, RobustCallRollsBackTheBlocksThatAgreed)
{
	k::raw_notifier_head raw = RAW_NOTIFIER_INIT(raw);
	k::blocking_notifier_head blocking = BLOCKING_NOTIFIER_INIT(blocking);
	// This is 0x8000 | (1 + EPERM) = 0x8002: the stop bit, which ends the walk, with the error
	// packed below it.
	const int refusal = k::notifier_from_errno(-EPERM);
	for (int kind = 0; kind < 2; kind++) {
		SCOPED_TRACE(kind ? "blocking" : "raw");
		probes.clear();
		log.clear();
		for (int i = 0; i < 5; i++) {
			// Priorities 10 down to 6 make the blocks run in name order, and c, in the middle,
			// refuses. The probe keeps its own copy of the name, so the temporary string may go
			// away after the call.
			k::notifier_block *n = make(std::string(1, char('a' + i)).c_str(), 10 - i,
						    i == 2 ? refusal : k::NOTIFY_OK);
			if (kind)
				ASSERT_EQ(k::blocking_notifier_chain_register(&blocking, n), 0);
			else
				ASSERT_EQ(k::raw_notifier_chain_register(&raw, n), 0);
		}
		// 1 is the action sent first, and 2 is the one that undoes it for the blocks that had
		// accepted.
		int ret = kind ? k::blocking_notifier_call_chain_robust(&blocking, 1, 2, nullptr)
			       : k::raw_notifier_call_chain_robust(&raw, 1, 2, nullptr);
		EXPECT_EQ(ret, refusal);
		EXPECT_EQ(k::notifier_to_errno(ret), -EPERM);
		// c refused, so it gets no action 2, and d and e saw neither action. The rollback runs in
		// chain order, a before b, not in reverse.
		EXPECT_EQ(log, (std::vector<std::string>{"a:1", "b:1", "c:1", "a:2", "b:2"}));
	}
	// Nobody refuses: no down actions, the last code.
	k::raw_notifier_head ok = RAW_NOTIFIER_INIT(ok);
	// Only the log is cleared. The first two chains still link to the probes, and x is the sixth
	// of the 8 reserved.
	log.clear();
	k::raw_notifier_chain_register(&ok, make("x", 0));
	EXPECT_EQ(k::raw_notifier_call_chain_robust(&ok, 1, 2, nullptr), k::NOTIFY_OK);
	EXPECT_EQ(log, (std::vector<std::string>{"x:1"}));
}

TEST_F(Notifier, ACallbackThatUnregistersItselfDoesNotBreakTheWalk)
{
	k::raw_notifier_head raw = RAW_NOTIFIER_INIT(raw);
	k::raw_notifier_chain_register(&raw, make("a", 3));
	k::raw_notifier_chain_register(&raw, make("b", 2));
	k::raw_notifier_chain_register(&raw, make("c", 1));
	// Probe 1 is b, the middle block, so there is a block after it that the walk could lose.
	probes[1].unregister_self = true;
	probes[1].chain = &raw;
	k::raw_notifier_call_chain(&raw, 1, nullptr);
	k::raw_notifier_call_chain(&raw, 2, nullptr);
	// c is reached in the first walk although b left the chain during its own call; in the second
	// walk b is gone.
	EXPECT_EQ(log, (std::vector<std::string>{"a:1", "b:1", "c:1", "a:2", "c:2"}));
}

TEST_F(Notifier, EmptyBlockingChainDoesNotTouchTheSemaphore)
{
	k::blocking_notifier_head blocking = BLOCKING_NOTIFIER_INIT(blocking);
	// Held for writing: a read hold taken by the call would never return.
	ASSERT_TRUE(k::down_write_trylock(&blocking.rwsem));
	// The chain is found empty before the semaphore is taken, so the call returns even though this
	// thread holds it for writing.
	EXPECT_EQ(k::blocking_notifier_call_chain(&blocking, 1, nullptr), 0);
	EXPECT_EQ(k::blocking_notifier_call_chain_robust(&blocking, 1, 2, nullptr), 0);
	// While booting, registration skips the semaphore too.
	k::system_state = k::SYSTEM_BOOTING;
	// In SYSTEM_RUNNING this would wait for the semaphore held above and never return.
	EXPECT_EQ(k::blocking_notifier_chain_register(&blocking, make("a", 0)), 0);
	EXPECT_EQ(k::blocking_notifier_chain_unregister(&blocking, &probes[0].nb), 0);
	k::up_write(&blocking.rwsem);
}

TEST_F(Notifier, ErrorCodeConversions)
{
	struct {
		int code, err;
	} cases[] = {
		{k::NOTIFY_DONE, 0}, {k::NOTIFY_OK, 0}, {k::NOTIFY_STOP, 0}, {k::NOTIFY_BAD, -EPERM},
		{k::notifier_from_errno(-ENOMEM), -ENOMEM}, {k::notifier_from_errno(-EBUSY), -EBUSY},
	};
	// Codes with nothing above NOTIFY_OK once the stop bit is taken off mean no error, which is
	// why NOTIFY_STOP gives 0. NOTIFY_BAD leaves 2, and 1 - 2 is -1, which is -EPERM.
	for (auto &c : cases)
		EXPECT_EQ(k::notifier_to_errno(c.code), c.err) << std::hex << c.code;
	EXPECT_EQ(k::notifier_from_errno(0), k::NOTIFY_OK);
	// With ENOMEM being 12 this is 0x800d; converting back takes off 0x8000 and gives 1 - 13 =
	// -12.
	EXPECT_EQ(k::notifier_from_errno(-ENOMEM), 0x8000 | (1 + ENOMEM));
}

struct die_seen {
	// First member, so that die_call can cast the block pointer back to this record.
	k::notifier_block nb;
	k::die_args args;
	unsigned long action;
};

int die_call(k::notifier_block *nb, unsigned long action, void *data)
{
	die_seen *s = reinterpret_cast<die_seen *>(nb);
	// Copied out, so that the test can look at the arguments after notify_die() has returned.
	s->args = *static_cast<k::die_args *>(data);
	s->action = action;
	return k::NOTIFY_STOP;
}

TEST_F(Notifier, DieChainGetsTheTrapArguments)
{
	die_seen seen = {{die_call, nullptr, 0}, {}, 0};
	ASSERT_EQ(k::register_die_notifier(&seen.nb), 0);
	// A made-up address that is only passed along and compared, never read through.
	auto *regs = reinterpret_cast<k::pt_regs *>(0x1234);
	EXPECT_EQ(k::notify_die(3, "Oops", regs, 0x817, 14, 11), k::NOTIFY_STOP);
	EXPECT_EQ(seen.action, 3u);
	EXPECT_STREQ(seen.args.str, "Oops");
	EXPECT_EQ(seen.args.regs, regs);
	EXPECT_EQ(seen.args.err, 0x817);
	EXPECT_EQ(seen.args.trapnr, 14);
	EXPECT_EQ(seen.args.signr, 11);
	// The die chain outlives this test while seen is on its stack, so the block must be taken off
	// before the test returns.
	EXPECT_EQ(k::unregister_die_notifier(&seen.nb), 0);
	// With no block left to answer, the result is NOTIFY_DONE instead of die_call's NOTIFY_STOP.
	EXPECT_EQ(k::notify_die(3, "Oops", regs, 0, 0, 0), k::NOTIFY_DONE);
}

} // namespace
