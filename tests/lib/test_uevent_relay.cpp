// Relaying uevent messages that privileged user space writes to a
// namespace's uevent socket: the SEQNUM string, the header stripped, the
// size limit and the capability check.
#include <gtest/gtest.h>
#include <string>
#include "fakes/kobject_services.h"
#include "morva/atomic.h"
#include "morva/errno.h"
#include "morva/kobject.h"
#include "morva/uevent_net.h"

namespace k = kernel;
using namespace std::string_literals;

namespace {

// Two namespaces are set up so that a test can show a message reaching the sender's namespace and
// not the other one. Both are initialised before each test and torn down after it.
struct UeventRelay : ::testing::Test {
	fakes::fake_net net, other;
	void SetUp() override
	{
		fakes::reset_uevent_services();
		ASSERT_EQ(k::uevent_net_init(fakes::as_net(&net)), 0);
		ASSERT_EQ(k::uevent_net_init(fakes::as_net(&other)), 0);
	}
	void TearDown() override
	{
		k::uevent_net_exit(fakes::as_net(&net));
		k::uevent_net_exit(fakes::as_net(&other));
		// The count is taken after both exits, so a buffer that survives a test and the teardown
		// fails that test.
		EXPECT_EQ(fakes::live_skbs(), 0);
	}
};

TEST_F(UeventRelay, PrivilegedMessageGoesToItsNamespaceWithSeqnum)
{
	// The counter is global and another test sets it to 99, so expectations are relative to the
	// value read here.
	long long seq = k::atomic64_read(&k::uevent_seqnum);
	// The s suffix builds the string from the literal's full length. Without it, construction
	// would stop at the first NUL and drop the ACTION field.
	const std::string msg = "change@/devices/virtual/misc/foo\0ACTION=change\0"s;
	auto acks = fakes::uevent_user_send(&net, msg, true);
	ASSERT_EQ(acks.size(), 1u);
	EXPECT_EQ(acks[0].error, 0);
	EXPECT_EQ(k::atomic64_read(&k::uevent_seqnum), seq + 1);
	ASSERT_EQ(net.received.size(), 1u);
	EXPECT_EQ(net.received[0], msg + "SEQNUM=" + std::to_string(seq + 1) + '\0');
	EXPECT_TRUE(other.received.empty());

	// No listeners, or no room at one: not the sender's error.
	net.listeners = false;
	EXPECT_EQ(fakes::uevent_user_send(&net, msg, true).at(0).error, 0);
	net.listeners = true;
	net.broadcast_result = -ENOBUFS;
	EXPECT_EQ(fakes::uevent_user_send(&net, msg, true).at(0).error, 0);
	// Unlike the two cases above, another broadcast error is passed back in the ack.
	net.broadcast_result = -EIO;
	EXPECT_EQ(fakes::uevent_user_send(&net, msg, true).at(0).error, -EIO);
}

TEST_F(UeventRelay, SenderWithoutCapabilityIsRefused)
{
	long long seq = k::atomic64_read(&k::uevent_seqnum);
	auto acks = fakes::uevent_user_send(&net, "add@/x\0"s, false);
	ASSERT_EQ(acks.size(), 1u);
	EXPECT_EQ(acks[0].error, -EPERM);
	EXPECT_EQ(acks[0].msg, "missing CAP_SYS_ADMIN capability");
	EXPECT_TRUE(net.received.empty());
	// A refused message uses up no sequence number, whereas an oversized one does.
	EXPECT_EQ(k::atomic64_read(&k::uevent_seqnum), seq);
}

TEST_F(UeventRelay, SizeLimitCountsHeaderAndSeqnum)
{
	// SEQNUM=100 is 10 characters: 2037 bytes with the header still fit.
	k::atomic64_set(&k::uevent_seqnum, 99);
	auto acks = fakes::uevent_user_send(&net, std::string(2037 - k::NLMSG_HDRLEN, 'a'), true);
	EXPECT_EQ(acks.at(0).error, 0);
	ASSERT_EQ(net.received.size(), 1u);
	// The 11 extra bytes are the 10 characters of SEQNUM=100 and their NUL, so the total with the
	// header is 2037 + 11 = 2048, exactly the limit.
	EXPECT_EQ(net.received[0].size(), 2037 - k::NLMSG_HDRLEN + 11);
	EXPECT_EQ(net.received[0].substr(net.received[0].size() - 11), "SEQNUM=100"s + '\0');

	// 2040 + 10 + 1 > 2048; the number stays consumed.
	k::atomic64_set(&k::uevent_seqnum, 99);
	acks = fakes::uevent_user_send(&net, std::string(2040 - k::NLMSG_HDRLEN, 'a'), true);
	EXPECT_EQ(acks.at(0).error, -EINVAL);
	EXPECT_EQ(acks[0].msg, "uevent message too big");
	// The one entry is the message accepted earlier; the oversized one added nothing.
	EXPECT_EQ(net.received.size(), 1u);
	EXPECT_EQ(k::atomic64_read(&k::uevent_seqnum), 100);
}

} // namespace
