// Device-managed bitmaps: freed with the device's managed resources, and
// never leaked when the release action cannot be registered.
#include <gtest/gtest.h>
#include "fakes/fakes.h"
#include "morva/bitmap.h"
#include "morva/device.h"
#include "morva/gfp.h"

namespace k = kernel;

namespace {

TEST(DevmBitmap, ZeroedAndFreedWithTheDevice)
{
	k::device dev = {};
	dev.init_name = "soc:gpio";
	int before = fakes::live_allocations();
	unsigned long *map = k::devm_bitmap_zalloc(&dev, 200, GFP_KERNEL);
	ASSERT_NE(map, nullptr);
	for (unsigned w = 0; w < 7; w++)
		EXPECT_EQ(map[w], 0u) << w;
	unsigned long *other = k::devm_bitmap_alloc(&dev, 33, GFP_KERNEL);
	ASSERT_NE(other, nullptr);
	EXPECT_GT(fakes::live_allocations(), before);
	fakes::devres_release_all(&dev);
	EXPECT_EQ(fakes::live_allocations(), before) << "both bitmaps and their records are freed";
}

TEST(DevmBitmap, FailedRegistrationFreesTheBitmap)
{
	k::device dev = {};
	int before = fakes::live_allocations();
	fakes::fail_allocations_after(1);    // the bitmap, then not its record
	EXPECT_EQ(k::devm_bitmap_alloc(&dev, 64, GFP_KERNEL), nullptr);
	fakes::fail_allocations_after(-1);
	EXPECT_EQ(fakes::live_allocations(), before);
	fakes::devres_release_all(&dev);    // nothing registered, nothing freed twice
	EXPECT_EQ(fakes::live_allocations(), before);

	fakes::fail_allocations_after(0);
	EXPECT_EQ(k::devm_bitmap_zalloc(&dev, 64, GFP_KERNEL), nullptr);
	fakes::fail_allocations_after(-1);
	EXPECT_EQ(fakes::live_allocations(), before);
}

} // namespace
