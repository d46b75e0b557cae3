// Error sequences: each opener sees each new error once.
#include <gtest/gtest.h>
#include "fakes/fakes.h"
#include "morva/errno.h"
#include "morva/errseq.h"

namespace k = kernel;

namespace {

TEST(Errseq, SetSampleCheckAdvance)
{
	k::errseq_t e = 0;
	k::errseq_t since = k::errseq_sample(&e);
	EXPECT_EQ(since, 0u);
	EXPECT_EQ(k::errseq_check(&e, since), 0);

	k::errseq_t v = k::errseq_set(&e, -EIO);
	EXPECT_EQ(v, (k::errseq_t)EIO);
	EXPECT_EQ(e, (k::errseq_t)EIO);
	// An unseen error is reported to a sampler that comes later.
	EXPECT_EQ(k::errseq_sample(&e), 0u);
	EXPECT_EQ(k::errseq_check(&e, since), -EIO);
	// The same error again while unseen changes nothing.
	EXPECT_EQ(k::errseq_set(&e, -EIO), (k::errseq_t)EIO);
	EXPECT_EQ(e, (k::errseq_t)EIO);

	EXPECT_EQ(k::errseq_check_and_advance(&e, &since), -EIO);
	EXPECT_EQ(e, EIO | k::ERRSEQ_SEEN);
	EXPECT_EQ(since, e);
	EXPECT_EQ(k::errseq_check_and_advance(&e, &since), 0); // reported once
	k::errseq_t late = k::errseq_sample(&e);
	EXPECT_EQ(late, e); // seen: a new sampler starts after it

	// A seen value advances the counter, even for the same error.
	v = k::errseq_set(&e, -EIO);
	EXPECT_EQ(v, EIO + k::ERRSEQ_CTR_INC);
	EXPECT_EQ(k::errseq_check(&e, since), -EIO);
	EXPECT_EQ(k::errseq_check(&e, late), -EIO);
	EXPECT_EQ(k::errseq_check_and_advance(&e, &late), -EIO);
	EXPECT_EQ(k::errseq_check_and_advance(&e, &since), -EIO); // both openers see it

	// A different error replaces the number.
	k::errseq_set(&e, -ENOSPC);
	EXPECT_EQ(e & k::ERRSEQ_ERRNO_MASK, (k::errseq_t)ENOSPC);
	EXPECT_EQ(e & k::ERRSEQ_SEEN, 0u);
	EXPECT_EQ(e >> 13, 2u);
}

TEST(Errseq, OutOfRangeErrorsWarnAndChangeNothing)
{
	k::errseq_t e = 5;
	fakes::reset_warnings();
	for (int bad : {0, 1, -4096, 100000}) {
		k::errseq_set(&e, bad);
		EXPECT_EQ(e, 5u);
	}
	EXPECT_EQ(fakes::warn_count(), 4);
	EXPECT_EQ(fakes::last_warn().file, "lib/errseq");
	EXPECT_EQ(fakes::last_warn().text, "err = 100000\n");
	k::errseq_set(&e, -4095);
	EXPECT_EQ(e, 4095u);
}

TEST(Errseq, CounterWraps)
{
	k::errseq_t e = 0xffffe000u | k::ERRSEQ_SEEN | EIO;
	k::errseq_set(&e, -EIO);
	EXPECT_EQ(e, (k::errseq_t)EIO); // counter wraps to 0, seen cleared
}

} // namespace
