/*
 * Checks that joining two null-terminated pointer arrays gives a new array holding the first
 * argument's entries, then the second's, then a single terminator, even when both are empty, and
 * that the caller releases it with kfree.
 */
#include <gtest/gtest.h>
#include "morva/memcat_p.h"
#include "morva/slab.h"

using namespace kernel;

namespace {

TEST(MemcatP, JoinsInOrderWithNull)
{
	int x, y, z;
	int *a[] = { &x, &y, nullptr };
	int *b[] = { &z, nullptr };
	int **r = memcat_p(a, b);
	ASSERT_NE(r, nullptr);
	EXPECT_EQ(r[0], &x);
	EXPECT_EQ(r[1], &y);
	EXPECT_EQ(r[2], &z);
	EXPECT_EQ(r[3], nullptr);
	// Inputs untouched.
	EXPECT_EQ(a[0], &x);
	EXPECT_EQ(b[0], &z);
	EXPECT_EQ(b[1], nullptr);
	kfree(r);

	int **r2 = memcat_p(b, a);
	ASSERT_NE(r2, nullptr);
	EXPECT_EQ(r2[0], &z);
	EXPECT_EQ(r2[1], &x);
	EXPECT_EQ(r2[2], &y);
	EXPECT_EQ(r2[3], nullptr);
	kfree(r2);
}

TEST(MemcatP, EmptyArraysGiveOneNullSlot)
{
	void *a[] = { nullptr }, *b[] = { nullptr };
	void **r = __memcat_p(a, b);
	ASSERT_NE(r, nullptr);
	EXPECT_EQ(r[0], nullptr);
	kfree(r);
}

} // namespace
