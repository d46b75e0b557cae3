// The attribute system calls: the module list, reading attributes from all
// modules or one, sizes when the room is short, and the checks of a set.
#include <gtest/gtest.h>
#include <cstring>
#include <string>

#include "board/board.h"
#include "fakes/apparmor_fake.h"
#include "process/process_init.h"
#include "support/rcu.h"
#include "morva/errno.h"
#include "morva/init.h"
#include "morva/security.h"
#include "../../security/lsm.h"

namespace {

using namespace kernel;

constexpr u32 UBUF = 0x10000000;   // a user page for records
constexpr u32 USIZE = 0x10010000;  // a user page for the size word

// Each test gets its own board with two mapped user windows. Records travel through UBUF, while
// the word at USIZE tells a reading call how much room there is and afterwards holds the size it
// needed. Modules are chosen by boot(), which has to run before any of the system calls.
class LsmSyscalls : public ::testing::Test {
protected:
	board::machine machine;
	void SetUp() override
	{
		morva_test::process_init();
		morva_test::rcu_start();
		lsm_hosted_reset();
		apparmor_fake::reset();
		board::user_reset();
		board::user_map(UBUF, 0x2000, board::uprot::read_write);
		board::user_map(USIZE, 0x1000, board::uprot::read_write);
	}
	void TearDown() override
	{
		lsm_hosted_reset();
		apparmor_fake::reset();
		board::user_reset();
	}
	// Passes the text to the handler of the "lsm=" setup entry before security_init() runs,
	// because the choice of modules must be in place by then. A null pointer leaves the option
	// unset, and the list test then expects capability alone.
	void boot(const char *lsm)
	{
		if (lsm) {
			for (const obs_kernel_param *p = setup_table_begin(); p < setup_table_end(); p++)
				if (!strcmp(p->str, "lsm=")) {
					// Static and writable, so the text is still there after boot() returns if the
					// handler keeps pointers into it.
					static char buf[64];
					snprintf(buf, sizeof(buf), "%s", lsm);
					p->setup_func(buf);
				}
		}
		ASSERT_EQ(security_init(), 0);
	}
	void set_size(u32 v) { ASSERT_TRUE(board::user_poke(USIZE, &v, 4)); }
	u32 size()
	{
		u32 v = 0;
		EXPECT_TRUE(board::user_peek(USIZE, &v, 4));
		return v;
	}
	// Gives a 32-bit user address the pointer type the calls take. The tests themselves reach that
	// memory only through user_peek() and user_poke().
	template <typename T> T *user(u32 a) { return reinterpret_cast<T *>(static_cast<std::uintptr_t>(a)); }
};

TEST_F(LsmSyscalls, ListModules)
{
	for (const char *lsm : {(const char *)nullptr, "capability,apparmor"}) {
		// The second round boots again within the same test, so the state left by the first has to
		// go.
		lsm_hosted_reset();
		apparmor_fake::reset();
		boot(lsm);
		u32 n = lsm ? 2 : 1;
		// No room at all must fail but still report the need: with two modules USIZE changes from
		// 0 to 8 * 2 = 16.
		set_size(0);
		EXPECT_EQ(sys_lsm_list_modules(user<u64>(UBUF), user<u32>(USIZE), 0), -E2BIG);
		EXPECT_EQ(size(), 8 * n) << "the needed size is written first";
		set_size(64);
		// Success returns the number of ids, not bytes.
		EXPECT_EQ(sys_lsm_list_modules(user<u64>(UBUF), user<u32>(USIZE), 0), (long)n);
		u64 ids[2] = {};
		ASSERT_TRUE(board::user_peek(UBUF, ids, 8 * n));
		EXPECT_EQ(ids[0], LSM_ID_CAPABILITY);
		if (lsm)
			EXPECT_EQ(ids[1], LSM_ID_APPARMOR);
		EXPECT_EQ(sys_lsm_list_modules(user<u64>(UBUF), user<u32>(USIZE), 1), -EINVAL);
		// This address lies outside both windows mapped in SetUp().
		EXPECT_EQ(sys_lsm_list_modules(user<u64>(UBUF), user<u32>(0x20000000), 0), -EFAULT);
	}
}

TEST_F(LsmSyscalls, GetSelfAttr)
{
	boot(nullptr);
	set_size(4096);
	// Capability alone supplies no attribute, so the 4096 in USIZE is replaced by 0.
	EXPECT_EQ(sys_lsm_get_self_attr(LSM_ATTR_CURRENT, user<lsm_ctx>(UBUF), user<u32>(USIZE), 0), -EOPNOTSUPP);
	EXPECT_EQ(size(), 0u);

	lsm_hosted_reset();
	apparmor_fake::reset();
	boot("capability,apparmor");
	// A 32-byte header and "unconfined" with its terminator (11 bytes) make 43, which rounds up to
	// the next multiple of 4: (43 + 3) & ~3 = 44.
	const u32 need = (32 + 11 + 3) & ~3u;
	// The last column is what USIZE holds after the call. Rows refused for their arguments leave
	// the 4096 untouched; the others store the total found, 44 or 0, even when the room was short.
	struct {
		const char *what;
		u32 attr;
		bool buffer;
		u32 room;
		u32 flags;
		u64 single_id;
		long result;
		u32 size;
	} cases[] = {
		{"one record", LSM_ATTR_CURRENT, true, 4096, 0, 0, 1, need},
		{"sizes only", LSM_ATTR_CURRENT, false, 4096, 0, 0, 1, need},
		{"room short", LSM_ATTR_CURRENT, true, 16, 0, 0, -E2BIG, need},
		{"an attribute no module has", LSM_ATTR_SOCKCREATE, true, 4096, 0, 0, -EOPNOTSUPP, 0},
		{"attribute 0", 0, true, 4096, 0, 0, -EINVAL, 4096},
		{"single, apparmor", LSM_ATTR_CURRENT, true, 4096, LSM_FLAG_SINGLE, LSM_ID_APPARMOR, 1, need},
		{"single, capability", LSM_ATTR_CURRENT, true, 4096, LSM_FLAG_SINGLE, LSM_ID_CAPABILITY, -EOPNOTSUPP, 0},
		{"single without an id", LSM_ATTR_CURRENT, true, 4096, LSM_FLAG_SINGLE, 0, -EINVAL, 4096},
		{"unknown flag", LSM_ATTR_CURRENT, true, 4096, 2, 0, -EINVAL, 4096},
	};
	for (auto &cs : cases) {
		set_size(cs.room);
		lsm_ctx head = {};
		// With LSM_FLAG_SINGLE the record is input too, its id naming the module asked for. It is
		// rewritten for each case because the previous call may have left an answer there.
		head.id = cs.single_id;
		ASSERT_TRUE(board::user_poke(UBUF, &head, sizeof(head)));
		long r = sys_lsm_get_self_attr(cs.attr, cs.buffer ? user<lsm_ctx>(UBUF) : nullptr, user<u32>(USIZE),
					       cs.flags);
		EXPECT_EQ(r, cs.result) << cs.what;
		EXPECT_EQ(size(), cs.size) << cs.what;
		// The "sizes only" row also returns 1 but passes no buffer, so UBUF then holds just the
		// header poked above.
		if (r == 1 && cs.buffer) {
			char rec[64] = {};
			ASSERT_TRUE(board::user_peek(UBUF, rec, need));
			lsm_ctx got;
			memcpy(&got, rec, sizeof(got));
			EXPECT_EQ(got.id, LSM_ID_APPARMOR);
			EXPECT_EQ(got.len, need);
			EXPECT_EQ(got.ctx_len, 11u);
			EXPECT_STREQ(rec + 32, "unconfined");
		}
	}
}

TEST_F(LsmSyscalls, SetSelfAttrChecks)
{
	boot("capability,apparmor");
	auto put = [&](u64 id, u64 len, u64 ctx_len) {
		lsm_ctx c = {id, 0, len, ctx_len};
		ASSERT_TRUE(board::user_poke(UBUF, &c, sizeof(c)));
	};
	// The good rows use 32 + 8 = 40. A value of 9 bytes would end at 41, past the record. In the
	// wrapping row 2^64 - 9 + 32 comes out as 23 in 64 bits, which looks as if it fits in 40, so a
	// plain sum is not enough to refuse it.
	struct {
		const char *what;
		u64 id, len, ctx_len;
		u32 size, flags, attr;
		long result;
	} cases[] = {
		{"accepted by the module", LSM_ID_APPARMOR, 40, 8, 40, 0, LSM_ATTR_EXEC, 0},
		{"refused by the module", LSM_ID_APPARMOR, 40, 8, 40, 0, LSM_ATTR_CURRENT, -EINVAL},
		{"a module without attributes", LSM_ID_CAPABILITY, 40, 8, 40, 0, LSM_ATTR_EXEC, -EOPNOTSUPP},
		{"flags", LSM_ID_APPARMOR, 40, 8, 40, 1, LSM_ATTR_EXEC, -EINVAL},
		{"shorter than the header", LSM_ID_APPARMOR, 40, 8, 31, 0, LSM_ATTR_EXEC, -EINVAL},
		{"more than a page", LSM_ID_APPARMOR, 40, 8, 4097, 0, LSM_ATTR_EXEC, -E2BIG},
		{"record longer than the size", LSM_ID_APPARMOR, 48, 8, 40, 0, LSM_ATTR_EXEC, -EINVAL},
		{"value past the record", LSM_ID_APPARMOR, 40, 9, 40, 0, LSM_ATTR_EXEC, -EINVAL},
		{"value length that wraps", LSM_ID_APPARMOR, 40, ~0ull - 8, 40, 0, LSM_ATTR_EXEC, -EINVAL},
	};
	for (auto &cs : cases) {
		put(cs.id, cs.len, cs.ctx_len);
		int before = apparmor_fake::ctl.set_calls;
		EXPECT_EQ(sys_lsm_set_self_attr(cs.attr, user<lsm_ctx>(UBUF), cs.size, cs.flags), cs.result) << cs.what;
		// Only the accepted and the refused row may reach the module. The result cannot tell them
		// apart from the rest, since the earlier checks return -EINVAL as well, so the row's text
		// decides.
		bool reached = cs.id == LSM_ID_APPARMOR && (cs.result == 0 || std::string(cs.what) == "refused by the module");
		EXPECT_EQ(apparmor_fake::ctl.set_calls - before, reached ? 1 : 0) << cs.what;
	}
	EXPECT_EQ(lsm_name_to_attr("exec"), LSM_ATTR_EXEC);
	EXPECT_EQ(lsm_name_to_attr("sockcreate"), LSM_ATTR_SOCKCREATE);
	EXPECT_EQ(lsm_name_to_attr("nonsense"), LSM_ATTR_UNDEF);
}

} // namespace
