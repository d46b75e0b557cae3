// Machine selection from the device tree's root "compatible" list: the
// best (earliest) root entry wins, the first record wins among equals, and
// an unknown board falls back to the generic record.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include "asm/setup.h"
#include "asm/mach/arch.h"

namespace kernel { extern const char *const bcm2835_compat[]; }

// A minimal flattened device tree: a root node with "compatible" and "model".
static std::vector<unsigned char> make_fdt(const std::vector<std::string> &compat)
{
	std::vector<unsigned char> st, strs = {};
	auto be32 = [](std::vector<unsigned char> &v, unsigned int x) {
		for (int s = 24; s >= 0; s -= 8)
			v.push_back((unsigned char)(x >> s));
	};
	auto pad = [](std::vector<unsigned char> &v) {
		while (v.size() % 4)
			v.push_back(0);
	};
	auto prop = [&](const char *name, const std::string &val) {
		unsigned int off = (unsigned int)strs.size();
		strs.insert(strs.end(), name, name + strlen(name) + 1);
		be32(st, 3);
		be32(st, (unsigned int)val.size());
		be32(st, off);
		st.insert(st.end(), val.begin(), val.end());
		pad(st);
	};
	std::string c;
	for (auto &s : compat)
		c += s + std::string(1, '\0');
	be32(st, 1);   // root node, empty name
	be32(st, 0);
	prop("compatible", c);
	prop("model", std::string("Test board") + std::string(1, '\0'));
	be32(st, 2);
	be32(st, 9);

	std::vector<unsigned char> blob;
	unsigned int off_rsv = 40, off_st = off_rsv + 16, off_str = off_st + (unsigned int)st.size();
	unsigned int total = off_str + (unsigned int)strs.size();
	for (unsigned int w : {0xd00dfeedu, total, off_st, off_str, off_rsv, 17u, 16u, 0u, (unsigned int)strs.size(),
	                       (unsigned int)st.size()})
		be32(blob, w);
	blob.resize(off_st, 0);
	blob.insert(blob.end(), st.begin(), st.end());
	blob.insert(blob.end(), strs.begin(), strs.end());
	while (blob.size() % 8)
		blob.push_back(0);
	return blob;
}

static const struct kernel::machine_desc *match(const std::vector<std::string> &compat)
{
	static std::vector<unsigned char> blob;
	blob = make_fdt(compat);
	return kernel::setup_machine_fdt(blob.data());
}

TEST(MachineMatch, BoardRecords)
{
	ASSERT_NE(kernel::bcm2835_compat[0], nullptr);

	const struct kernel::machine_desc *m = match({"raspberrypi,2-model-b", "brcm,bcm2836"});
	ASSERT_NE(m, nullptr);
	EXPECT_STREQ(m->name, "BCM2835");
	EXPECT_EQ(m->dma_zone_size, 0u);
	EXPECT_EQ(kernel::__machine_arch_type, 0xffffffffu);

	m = match({"brcm,bcm2837"});
	ASSERT_NE(m, nullptr);
	EXPECT_STREQ(m->name, "BCM2835");

	// "brcm,bcm2711" is in three records: the first BCM2711 one wins.
	m = match({"raspberrypi,4-model-b", "brcm,bcm2711"});
	ASSERT_NE(m, nullptr);
	EXPECT_STREQ(m->name, "BCM2711");
	EXPECT_EQ(m->dma_zone_size, 0x40000000u);
	const struct kernel::machine_desc *first = nullptr;
	for (const struct kernel::machine_desc *p = kernel::arch_info_begin(); p < kernel::arch_info_end(); p++)
		if (!strcmp(p->name, "BCM2711")) {
			first = p;
			break;
		}
	EXPECT_EQ(m, first);
}

TEST(MachineMatch, EarlierRootEntryWins)
{
	// The root lists bcm2836 before bcm2711: the BCM2835 record scores better.
	const struct kernel::machine_desc *m = match({"brcm,bcm2836", "brcm,bcm2711"});
	ASSERT_NE(m, nullptr);
	EXPECT_STREQ(m->name, "BCM2835");
}

TEST(MachineMatch, UnknownBoardIsGeneric)
{
	const struct kernel::machine_desc *m = match({"acme,rocket-board"});
	ASSERT_NE(m, nullptr);
	EXPECT_STREQ(m->name, "Generic DT based system");
	EXPECT_EQ(m->l2c_aux_mask, ~0u);
}

TEST(MachineMatch, NoDeviceTree)
{
	EXPECT_EQ(kernel::setup_machine_fdt(nullptr), nullptr);
	std::vector<unsigned char> junk(64, 0x5a);
	EXPECT_EQ(kernel::setup_machine_fdt(junk.data()), nullptr);
}
