// Module exception tables: dropping the entries of init memory at the ends
// of a sorted table.
#include <gtest/gtest.h>
#include "fakes/module_fake.h"
#include "morva/extable.h"

using namespace kernel;

namespace {

constexpr unsigned long init_text = 0x7f100000, init_data = 0x7f300000;
const std::vector<std::pair<unsigned long, unsigned long>> init_ranges = {
	{init_text, init_text + 0x1000}, {init_data, init_data + 0x100}};

TEST(Extable, TrimDropsInitEntriesAtBothEndsOnly)
{
	fakes::module_state st;
	module *mod = fakes::fake_module(&st);
	// Sorted by address: two in init text, two core, two in init data (the
	// last at its last byte), one just past init data (core). The init-data
	// pair sits before a core entry, so it stays: only the ends are trimmed.
	exception_table_entry t[] = {
		{init_text, 1},           {init_text + 0xffc, 2},   {0x7f200000, 3},
		{init_data + 0x10, 4},    {0x7f200100, 5}, {init_data + 0xff, 6}, {init_data + 0x100, 7},
	};
	sort_extable(t, t + 7);
	fakes::module_extable_setup(mod, t, 7, init_ranges);
	trim_init_extable(mod);
	module_extable *e = module_extable_of(mod);
	ASSERT_EQ(e->num_exentries, 5u);
	EXPECT_EQ(e->extable, &t[2]);
	EXPECT_EQ(e->extable[0].fixup, 3u);
	EXPECT_EQ(e->extable[4].fixup, 7u) << "one byte past init data is core";

	EXPECT_EQ(e->extable[2].fixup, 4u);

	// Without the last core entry the init-data pair is at the end: dropped.
	e->num_exentries = 4;
	trim_init_extable(mod);
	EXPECT_EQ(e->num_exentries, 2u);
	EXPECT_EQ(e->extable, &t[2]);
}

TEST(Extable, TrimOfAllInitOrEmptyTables)
{
	fakes::module_state st;
	module *mod = fakes::fake_module(&st);
	exception_table_entry t[] = {{init_text + 8, 1}, {init_data, 2}};
	fakes::module_extable_setup(mod, t, 2, init_ranges);
	trim_init_extable(mod);
	EXPECT_EQ(module_extable_of(mod)->num_exentries, 0u);

	fakes::module_extable_setup(mod, nullptr, 0, init_ranges);
	trim_init_extable(mod);
	EXPECT_EQ(module_extable_of(mod)->num_exentries, 0u);
}

} // namespace
