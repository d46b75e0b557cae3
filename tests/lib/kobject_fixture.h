// Shared helpers of the kobject and uevent tests: a recording object type
// and the printk records written since a point.
#pragma once
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "fakes/fakes.h"
#include "fakes/kobject_services.h"
#include "morva/kobject.h"
#include "morva/slab.h"
#include "morva/uevent_net.h"
#include "../../kernel/printk/printk_ringbuffer.h"
#include "../../kernel/printk/internal.h"

namespace kt {
namespace k = kernel;

inline std::vector<std::string> log_since(k::u64 seq)
{
	std::vector<std::string> out;
	static char buf[1024];
	k::printk_info info;
	k::prb_record r;
	k::prb_rec_init_rd(&r, &info, buf, sizeof(buf));
	for (k::u64 n = k::prb_next_seq(k::prb); seq < n; seq++)
		if (k::prb_read_valid(k::prb, seq, &r))
			out.push_back(std::string(buf, info.text_len));
	return out;
}
inline k::u64 log_mark() { return k::prb_next_seq(k::prb); }
inline bool logged(k::u64 seq, const std::string &text)
{
	for (auto &s : log_since(seq))
		if (s == text)
			return true;
	return false;
}

// An object embedding a kobject; release records the order of events.
struct thing {
	k::kobject kobj;
	std::vector<std::string> *events;
	const char *name_at_release;
};
inline std::vector<std::string> &events()
{
	static std::vector<std::string> e;
	return e;
}
inline void thing_release(k::kobject *kobj)
{
	thing *t = container_of(kobj, thing, kobj);
	// The name is still there during release: it is freed after it.
	events().push_back(std::string("release:") + (kobj->name ? kobj->name : "(null)"));
	delete t;
}
constexpr k::kobj_type thing_type = {thing_release, &k::kobj_sysfs_ops, nullptr, nullptr, nullptr, nullptr};

inline thing *new_thing(const k::kobj_type *t = &thing_type)
{
	thing *x = new thing{};
	k::kobject_init(&x->kobj, t);
	return x;
}

inline int count_calls(const std::string &op, const std::string &path)
{
	int n = 0;
	for (auto &c : fakes::sysfs_calls())
		if (c.op == op && c.path == path)
			n++;
	return n;
}

class KobjTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		fakes::reset_sysfs();
		fakes::reset_uevent_services();
		fakes::reset_warnings();
		events().clear();
		nodes_before = fakes::kernfs_live_nodes();
	}
	void TearDown() override { EXPECT_EQ(fakes::kernfs_live_nodes(), nodes_before); }
	int nodes_before = 0;
};

} // namespace kt
