// Audit system-call classes: the tables handed to the filter and the
// classification of the open and exec calls.
#include <gtest/gtest.h>
#include <vector>
#include "morva/audit-classes.h"

namespace k = kernel;

namespace {

std::vector<std::pair<int, std::vector<unsigned>>> registered;

} // namespace

namespace kernel {
int audit_register_class(int cls, const unsigned int *list)
{
	std::vector<unsigned> v;
	while (*list != 0xffffffffu)
		v.push_back(*list++);
	registered.push_back({cls, v});
	return 0;
}
} // namespace kernel

namespace {

TEST(AuditClasses, RegisteredInOrder)
{
	registered.clear();
	EXPECT_EQ(k::audit_classes_init(), 0);
	ASSERT_EQ(registered.size(), 5u);
	int order[] = {6, 4, 0, 2, 8};
	size_t sizes[] = {24, 9, 15, 19, 3};
	for (int i = 0; i < 5; i++) {
		EXPECT_EQ(registered[i].first, order[i]);
		EXPECT_EQ(registered[i].second.size(), sizes[i]) << order[i];
	}
	EXPECT_EQ(registered[0].second.back(), 352u); // fallocate closes the write class
	EXPECT_EQ(registered[4].second, (std::vector<unsigned>{37, 268, 238}));
}

TEST(AuditClasses, Classify)
{
	EXPECT_EQ(k::audit_classify_arch(0x40000028), 0);
	struct {
		unsigned nr;
		int cls;
	} cases[] = {{5, 2}, {322, 3}, {11, 5}, {387, 5}, {437, 6}, {3, 0}, {0, 0}};
	for (auto &c : cases)
		EXPECT_EQ(k::audit_classify_syscall(0, c.nr), c.cls) << c.nr;
}

} // namespace
