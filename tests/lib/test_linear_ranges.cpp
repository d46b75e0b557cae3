/*
 * Checks the conversions between selectors and values of linear ranges, singly and in arrays. A
 * range is written as lowest value, first selector, last selector and step, so a value is the
 * lowest plus the step times the distance from the first selector. The tests share three constant
 * ranges and mostly run tables of cases, with outputs preset to values that a wrong or missing
 * store would reveal. Searches round down or up to a selector and report separately whether the
 * value lay inside the range.
 */
#include <gtest/gtest.h>
#include "morva/errno.h"
#include "morva/linear_range.h"

using namespace kernel;

namespace {

const linear_range A = { 800, 0, 10, 50 };   // 800 .. 1300
const linear_range B = { 1400, 11, 20, 100 }; // 1400 .. 2300
const linear_range C = { 500, 4, 6, 0 };      // every selector 500

TEST(LinearRange, CountsAndValues)
{
	EXPECT_EQ(linear_range_values_in_range(&A), 11u);
	EXPECT_EQ(linear_range_values_in_range(nullptr), 0u);
	const linear_range ab[] = { A, B };
	EXPECT_EQ(linear_range_values_in_range_array(ab, 2), 21u);
	// The second range's own count wraps to 0, and the expected total is then 0, not the 11 that A
	// would add.
	const linear_range whole[] = { A, { 0, 0, 0xffffffffu, 1 } }; // counts 2^32: 0
	EXPECT_EQ(linear_range_values_in_range_array(whole, 2), 0u);
	EXPECT_EQ(linear_range_get_max_value(&A), 1300u);
	EXPECT_EQ(linear_range_get_max_value(&C), 500u);

	// Selector 3 of A gives 800 + 3 * 50 = 950. Selector 15 of the pair falls in B, whose first is
	// 11: 1400 + 4 * 100 = 1800.
	struct {
		const linear_range *r;
		int n;
		unsigned sel;
		int ret;
		unsigned val;
	} cases[] = {
		{ &A, 1, 3, 0, 950 },	   { &A, 1, 0, 0, 800 },	{ &A, 1, 10, 0, 1300 },
		{ &A, 1, 11, -EINVAL, 0 }, { &C, 1, 5, 0, 500 },	{ &C, 1, 3, -EINVAL, 0 },
		{ ab, 2, 15, 0, 1800 },	   { ab, 2, 21, -EINVAL, 0 }, { ab, 0, 3, -EINVAL, 0 },
	};
	for (auto &c : cases) {
		unsigned v = 12345;
		// n = 1 picks the single-range call; other counts, 0 included, go to the array form.
		int ret = c.n == 1 ? linear_range_get_value(c.r, c.sel, &v)
				   : linear_range_get_value_array(c.r, c.n, c.sel, &v);
		EXPECT_EQ(ret, c.ret) << c.sel;
		EXPECT_EQ(v, ret ? 12345u : c.val) << c.sel;
	}
}

TEST(LinearRange, SelectorSearches)
{
	enum Op { LOW, HIGH };
	// 960 lies between 950 (selector 3) and 1000 (selector 4), so LOW gives 3 and HIGH gives 4. A
	// value beyond the end that can still be met is clamped with found false; beyond the other end
	// it is -EINVAL. With step 0, LOW takes the first selector and HIGH the last.
	struct {
		Op op;
		const linear_range *r;
		unsigned val;
		int ret;
		unsigned sel;
		bool found;
	} cases[] = {
		{ HIGH, &A, 960, 0, 4, true },	  { HIGH, &A, 950, 0, 3, true },
		{ HIGH, &A, 700, 0, 0, false },	  { HIGH, &A, 1301, -EINVAL, 0, false },
		{ LOW, &A, 960, 0, 3, true },	  { LOW, &A, 1300, 0, 10, true },
		{ LOW, &A, 2000, 0, 10, false },  { LOW, &A, 700, -EINVAL, 0, false },
		{ LOW, &C, 500, 0, 4, true },	  { HIGH, &C, 500, 0, 6, true },
		{ HIGH, &C, 501, -EINVAL, 0, false },
	};
	for (auto &c : cases) {
		unsigned sel = 99;
		// found is checked on failure too, so the call has to clear it even when it returns
		// -EINVAL.
		bool found = !c.found;
		int ret = c.op == LOW ? linear_range_get_selector_low(c.r, c.val, &sel, &found)
				      : linear_range_get_selector_high(c.r, c.val, &sel, &found);
		EXPECT_EQ(ret, c.ret) << c.op << " " << c.val;
		EXPECT_EQ(found, c.found) << c.op << " " << c.val;
		if (!ret)
			EXPECT_EQ(sel, c.sel) << c.op << " " << c.val;
	}

	// Rounding up must not overflow when the values reach the top of 32 bits.
	const linear_range top = { 0, 0, 1, 0xf0000000u };
	unsigned sel = 0;
	bool found = false;
	// Adding step - 1 before dividing would give 0x1cfffffff, which does not fit in 32 bits.
	EXPECT_EQ(linear_range_get_selector_high(&top, 0xe0000000u, &sel, &found), 0);
	EXPECT_TRUE(found);
	EXPECT_EQ(sel, 1u);

	struct {
		unsigned val, sel;
	} within[] = { { 700, 0 }, { 2000, 10 }, { 960, 3 }, { 800, 0 }, { 1300, 10 } };
	// This form has no return code: it clamps at both ends and otherwise rounds down.
	for (auto &w : within) {
		linear_range_get_selector_within(&A, w.val, &sel);
		EXPECT_EQ(sel, w.sel) << w.val;
	}
	linear_range_get_selector_within(&C, 500, &sel);
	EXPECT_EQ(sel, 4u);
}

TEST(LinearRange, SelectorLowOverRanges)
{
	// Both orders are tried because the search must not stop at the first range that lies below
	// the value.
	const linear_range ab[] = { A, B }, ba[] = { B, A };
	struct {
		const linear_range *r;
		unsigned val;
		int ret;
		unsigned sel;
		bool found;
	} cases[] = {
		{ ab, 960, 0, 3, true },
		{ ab, 1500, 0, 12, true },  // A is below 1500 but B holds it
		{ ba, 1500, 0, 12, true },
		{ ab, 1350, 0, 10, false }, // in the gap: A's top, not found
		{ ab, 5000, 0, 20, false }, // above all: the last range's top
		{ ab, 700, -EINVAL, 0, false },
	};
	for (auto &c : cases) {
		unsigned sel = 99;
		bool found = !c.found;
		EXPECT_EQ(linear_range_get_selector_low_array(c.r, 2, c.val, &sel, &found), c.ret) << c.val;
		EXPECT_EQ(found, c.found) << c.val;
		if (!c.ret)
			EXPECT_EQ(sel, c.sel) << c.val;
	}
}

} // namespace
