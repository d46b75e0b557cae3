// Boot-option records land in one table, in definition order, with their
// early flag; initcall macros compile at every level.
#include <gtest/gtest.h>
#include <cstring>
#include "morva/init.h"

static int seen_a, seen_b;
// Each handler has its own counter, so the two are distinct functions whose addresses can be told
// apart below.
static int opt_a(char *) { return ++seen_a; }
static int opt_b(char *) { return ++seen_b; }
static int level_fn(void) { return 0; }

early_param("testopt_a", opt_a);
__setup("testopt_b=", opt_b);
// Repeats the first name with another handler, so only position and function pointer distinguish
// the two records.
early_param("testopt_a", opt_b);
core_initcall(level_fn);
late_initcall_sync(level_fn);
console_initcall(level_fn);

TEST(SetupTable, RecordsInDefinitionOrder)
{
	const kernel::obs_kernel_param *b = kernel::setup_table_begin(), *e = kernel::setup_table_end();
	ASSERT_NE(b, nullptr);
	const kernel::obs_kernel_param *found[3] = {};
	int n = 0;
	// Other records may share the table, so entries are picked by prefix. The n < 3 test keeps the
	// writes inside found.
	for (const kernel::obs_kernel_param *p = b; p < e; p++)
		if (!strncmp(p->str, "testopt_", 8) && n < 3)
			found[n++] = p;
	ASSERT_EQ(n, 3);
	EXPECT_STREQ(found[0]->str, "testopt_a");
	EXPECT_EQ(found[0]->early, 1);
	EXPECT_EQ(found[0]->setup_func, &opt_a);
	EXPECT_STREQ(found[1]->str, "testopt_b=");
	EXPECT_EQ(found[1]->early, 0);
	EXPECT_STREQ(found[2]->str, "testopt_a");
	EXPECT_EQ(found[2]->setup_func, &opt_b);
}
