// Linear ranges: selector <-> value conversions for devices with linear steps.
#include "morva/linear_range.h"
#include "morva/errno.h"

// Translates between device selectors and the values they stand for, where selector s means min +
// (s - min_sel) * step. The single-range functions do the arithmetic and the _array forms try the
// ranges in order. The comments below use a range with min 1000, step 100 and selectors 4 to 9,
// which ends at 1500.
KERNEL_BEGIN

unsigned int linear_range_values_in_range(const struct linear_range *r)
{
	if (!r)
		return 0;
	// Both ends count: 9 - 4 + 1 = 6.
	return r->max_sel - r->min_sel + 1;
}

unsigned int linear_range_values_in_range_array(const struct linear_range *r, int ranges)
{
	unsigned int sum = 0;
	for (int i = 0; i < ranges; i++) {
		unsigned int n = linear_range_values_in_range(&r[i]);
		// One range without values makes the whole sum 0; a null array ends here too.
		if (!n)
			return 0;
		sum += n;
	}
	return sum;
}

unsigned int linear_range_get_max_value(const struct linear_range *r)
{
	return r->min + (r->max_sel - r->min_sel) * r->step;
}

int linear_range_get_value(const struct linear_range *r, unsigned int selector, unsigned int *val)
{
	if (r->min_sel > selector || r->max_sel < selector)
		return -EINVAL;
	*val = r->min + (selector - r->min_sel) * r->step;
	return 0;
}

int linear_range_get_value_array(const struct linear_range *r, int ranges, unsigned int selector,
				 unsigned int *val)
{
	for (int i = 0; i < ranges; i++)
		if (r[i].min_sel <= selector && r[i].max_sel >= selector)
			return linear_range_get_value(&r[i], selector, val);
	return -EINVAL;
}

// Picks the selector at or below val: 1250 gives 250 / 100 + 4 = 6, which is 1200. Above the range
// it returns 9 with found false, below it -EINVAL.
int linear_range_get_selector_low(const struct linear_range *r, unsigned int val, unsigned int *selector,
				  bool *found)
{
	*found = false;
	if (r->min > val)
		return -EINVAL;
	if (linear_range_get_max_value(r) < val) {
		*selector = r->max_sel;
		return 0;
	}
	*found = true;
	// With step 0 all selectors mean min, and dividing would fail.
	if (r->step == 0)
		*selector = r->min_sel;
	else
		*selector = (val - r->min) / r->step + r->min_sel;
	return 0;
}

int linear_range_get_selector_low_array(const struct linear_range *r, int ranges, unsigned int val,
					unsigned int *selector, bool *found)
{
	int ret = -EINVAL;
	// Each range that ends below val overwrites *selector, so the last one wins; the array should
	// therefore be in ascending order.
	for (int i = 0; i < ranges; i++) {
		int tmp = linear_range_get_selector_low(&r[i], val, selector, found);
		if (!tmp) {
			ret = 0;
			if (*found)
				return 0;
		}
	}
	// Some range lay below val but none reached it: the best of them (its
	// highest selector) is in *selector, with found false.
	return ret;
}

// Mirror of the low form: 1250 gives 2 + 1 + 4 = 7, which is 1300. Below the range it returns 4
// with found false, above it -EINVAL.
int linear_range_get_selector_high(const struct linear_range *r, unsigned int val, unsigned int *selector,
				   bool *found)
{
	*found = false;
	if (linear_range_get_max_value(r) < val)
		return -EINVAL;
	if (r->min > val) {
		*selector = r->min_sel;
		return 0;
	}
	*found = true;
	if (r->step == 0)
		*selector = r->max_sel;
	else // rounded up without overflowing near the top of the value space
		*selector = (val - r->min) / r->step + ((val - r->min) % r->step != 0) + r->min_sel;
	return 0;
}

// Cannot fail: values outside the range are clamped to its nearer end, those inside are rounded
// down.
void linear_range_get_selector_within(const struct linear_range *r, unsigned int val,
				      unsigned int *selector)
{
	if (r->min > val) {
		*selector = r->min_sel;
		return;
	}
	if (linear_range_get_max_value(r) < val) {
		*selector = r->max_sel;
		return;
	}
	if (r->step == 0)
		*selector = r->min_sel;
	else
		*selector = (val - r->min) / r->step + r->min_sel;
}

KERNEL_END
