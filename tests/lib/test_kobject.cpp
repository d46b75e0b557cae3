// Kernel objects and sets against the sysfs fake: names, paths, duplicate
// names, the release order, rename and move, namespaces.
#include "kobject_fixture.h"
#include "morva/errno.h"

using namespace kt;

namespace {

// One complaint, followed by the stack dump that shows who misused the object.
void expect_complaint_with_stack(const std::vector<std::string> &lines, const char *text)
{
	// An ASSERT, because the next checks index lines[0] and lines[1]. It returns from this helper
	// alone; the calling test goes on.
	ASSERT_GE(lines.size(), 2u);
	EXPECT_NE(lines[0].find(text), std::string::npos) << lines[0];
	EXPECT_NE(lines[1].find("CPU: "), std::string::npos) << lines[1];
	for (size_t i = 1; i < lines.size(); i++)
		EXPECT_EQ(lines[i].find("kobject"), std::string::npos) << "only one complaint: " << lines[i];
}

TEST_F(KobjTest, NamesWithSlashAndPaths)
{
	thing *root = new_thing();
	ASSERT_EQ(k::kobject_add(&root->kobj, nullptr, "kernel"), 0);
	thing *child = new_thing();
	// The format expands to "a/7". A slash would split the name into two path components, so it is
	// stored as "a!7" and gives a single directory.
	ASSERT_EQ(k::kobject_add(&child->kobj, &root->kobj, "%s/%d", "a", 7), 0);
	EXPECT_STREQ(child->kobj.name, "a!7");
	EXPECT_TRUE(fakes::sysfs_dir_exists("/kernel"));
	EXPECT_TRUE(fakes::sysfs_dir_exists("/kernel/a!7"));
	EXPECT_EQ(count_calls("mkdir", "/kernel/a!7"), 1);

	// The returned path is a fresh allocation that the caller must kfree.
	char *p = k::kobject_get_path(&root->kobj, GFP_KERNEL);
	EXPECT_STREQ(p, "/kernel");
	k::kfree(p);
	thing *mm = new_thing();
	ASSERT_EQ(k::kobject_add(&mm->kobj, &root->kobj, "mm"), 0);
	p = k::kobject_get_path(&mm->kobj, GFP_KERNEL);
	EXPECT_STREQ(p, "/kernel/mm");
	k::kfree(p);

	// The child holds a reference on its parent.
	EXPECT_EQ(k::kref_read(&root->kobj.kref), 3u);
	// The count of 3 was root's own reference plus one for each child. Each put here releases a
	// child, which gives its parent reference back, so root ends at 1.
	k::kobject_put(&child->kobj);
	k::kobject_put(&mm->kobj);
	EXPECT_EQ(k::kref_read(&root->kobj.kref), 1u);
	k::kobject_put(&root->kobj);
	EXPECT_EQ(events(), (std::vector<std::string>{"release:a!7", "release:mm", "release:kernel"}));
}

TEST_F(KobjTest, DuplicateNameGivesEexistAndLeavesTheFirst)
{
	thing *root = new_thing();
	ASSERT_EQ(k::kobject_add(&root->kobj, nullptr, "dup_root"), 0);
	thing *a = new_thing(), *b = new_thing();
	ASSERT_EQ(k::kobject_add(&a->kobj, &root->kobj, "x"), 0);
	// The mark is taken before the call so that the search covers just the messages logged from
	// here on.
	auto seq = log_mark();
	EXPECT_EQ(k::kobject_add(&b->kobj, &root->kobj, "x"), -EEXIST);
	EXPECT_TRUE(logged(seq, "kobject: kobject_add_internal failed for x with -EEXIST, don't try to register "
				"things with the same name in the same directory."));
	EXPECT_EQ(b->kobj.parent, nullptr);
	EXPECT_FALSE(b->kobj.state_in_sysfs);
	EXPECT_TRUE(a->kobj.state_in_sysfs);
	EXPECT_TRUE(fakes::sysfs_dir_exists("/dup_root/x"));
	// The failed add dropped its parent reference again.
	EXPECT_EQ(k::kref_read(&root->kobj.kref), 2u);
	// A failed add leaves the object initialized with its own reference, so b needs a put just as
	// a does.
	k::kobject_put(&b->kobj);
	k::kobject_put(&a->kobj);
	k::kobject_put(&root->kobj);
}

TEST_F(KobjTest, OtherAddFailuresAndMisuse)
{
	// Empty name: warning, no directory.
	thing *e = new_thing();
	// The name is empty only after formatting, so the check has to look at the expanded string,
	// and it must come before any sysfs call.
	EXPECT_EQ(k::kobject_add(&e->kobj, nullptr, "%s", ""), -EINVAL);
	EXPECT_EQ(fakes::warn_count(), 1);
	EXPECT_NE(fakes::last_warn().text.find("attempted to be registered with empty name!"), std::string::npos);
	EXPECT_TRUE(fakes::sysfs_calls().empty());
	k::kobject_put(&e->kobj);

	// A sysfs error other than -EEXIST names the error and the parent.
	thing *f = new_thing();
	fakes::sysfs_fail_next("mkdir", -ENOSPC);
	auto seq = log_mark();
	EXPECT_EQ(k::kobject_add(&f->kobj, nullptr, "nospace"), -ENOSPC);
	EXPECT_TRUE(logged(seq, "kobject: kobject_add_internal failed for nospace (error: -28 parent: 'none')"));
	k::kobject_put(&f->kobj);

	// Attribute groups failing remove the directory again.
	static k::attribute a1 = {"a1", 0444};
	// Attribute and group arrays end with a null pointer, which is how their length is found.
	static k::attribute *attrs[] = {&a1, nullptr};
	static const k::attribute_group grp = {nullptr, nullptr, nullptr, attrs, nullptr};
	static const k::attribute_group *groups[] = {&grp, nullptr};
	static const k::kobj_type grouped = {thing_release, &k::kobj_sysfs_ops, groups, nullptr, nullptr, nullptr};
	thing *g = new_thing(&grouped);
	// The mkdir succeeds and the step after it fails, so the add has to undo the directory itself.
	// The single rmdir checked below is that undo.
	fakes::sysfs_fail_next("groups", -ENOMEM);
	EXPECT_EQ(k::kobject_add(&g->kobj, nullptr, "grouped"), -ENOMEM);
	EXPECT_EQ(count_calls("rmdir", "/grouped"), 1);
	EXPECT_FALSE(fakes::sysfs_dir_exists("/grouped"));
	k::kobject_put(&g->kobj);

	// Adding without init is refused.
	k::kobject raw = {};
	seq = log_mark();
	EXPECT_EQ(k::kobject_add(&raw, nullptr, "raw"), -EINVAL);
	// The raw object is all zeroes and has not been through kobject_init, which is what the
	// complaint is about.
	expect_complaint_with_stack(log_since(seq), "tried to add an uninitialized object");
	EXPECT_EQ(k::kobject_add(nullptr, nullptr, "raw"), -EINVAL);
}

TEST_F(KobjTest, DefaultGroupsCreatedAndRemoved)
{
	static k::attribute a1 = {"a1", 0444}, a2 = {"a2", 0644};
	static k::attribute *attrs[] = {&a1, &a2, nullptr};
	static const k::attribute_group grp = {nullptr, nullptr, nullptr, attrs, nullptr};
	static const k::attribute_group *groups[] = {&grp, nullptr};
	static const k::kobj_type grouped = {thing_release, &k::kobj_sysfs_ops, groups, nullptr, nullptr, nullptr};
	thing *g = new_thing(&grouped);
	ASSERT_EQ(k::kobject_add(&g->kobj, nullptr, "withattrs"), 0);
	ASSERT_FALSE(fakes::sysfs_calls().empty());
	// The groups are created after the directory, so their call is the last one recorded. The
	// ASSERT above keeps back() off an empty list.
	auto &c = fakes::sysfs_calls().back();
	EXPECT_EQ(c.op, "groups");
	EXPECT_EQ(c.path, "/withattrs");
	EXPECT_EQ(c.arg, "a1,a2");
	// Deleting takes away the groups and the directory but leaves the caller's reference, so the
	// put below is still needed to free the object.
	k::kobject_del(&g->kobj);
	EXPECT_EQ(count_calls("rmgroups", "/withattrs"), 1);
	EXPECT_EQ(count_calls("rmdir", "/withattrs"), 1);
	k::kobject_put(&g->kobj);
}

TEST_F(KobjTest, KsetMembershipAndLastPutOrder)
{
	fakes::fake_net net;
	// The fake net is registered before the set is created; otherwise the check that no event
	// arrived would hold trivially.
	ASSERT_EQ(k::uevent_net_init(fakes::as_net(&net)), 0);
	k::kset *ks = k::kset_create_and_add("bus_x", nullptr, nullptr);
	ASSERT_NE(ks, nullptr);
	// A top-level kset is in no kset: its "add" finds no subsystem.
	EXPECT_TRUE(net.received.empty());
	EXPECT_TRUE(fakes::sysfs_dir_exists("/bus_x"));

	thing *m = new_thing();
	// The set must be assigned before the add. With a null parent, kobject_add then uses the set's
	// own object as parent.
	m->kobj.kset = ks;
	ASSERT_EQ(k::kobject_add(&m->kobj, nullptr, "m0"), 0);
	EXPECT_EQ(m->kobj.parent, &ks->kobj);
	EXPECT_TRUE(fakes::sysfs_dir_exists("/bus_x/m0"));
	// Parent reference plus kset reference.
	EXPECT_EQ(k::kref_read(&ks->kobj.kref), 3u);

	// A successful lookup takes a reference for the caller, hence the put below.
	k::kobject *found = k::kset_find_obj(ks, "m0");
	EXPECT_EQ(found, &m->kobj);
	k::kobject_put(found);
	EXPECT_EQ(k::kset_find_obj(ks, "absent"), nullptr);

	// A member whose count is already 0 is not returned.
	thing *dying = new_thing();
	dying->kobj.kset = ks;
	ASSERT_EQ(k::kobject_add(&dying->kobj, nullptr, "dying"), 0);
	// The count is forced to 0 while the object is still linked in the set, imitating a member in
	// the middle of its release. It must be restored before the put, which could not release the
	// object from 0.
	unsigned int saved = k::kref_read(&dying->kobj.kref);
	k::refcount_set(&dying->kobj.kref.refcount, 0);
	EXPECT_EQ(k::kset_find_obj(ks, "dying"), nullptr);
	k::refcount_set(&dying->kobj.kref.refcount, (int)saved);
	k::kobject_put(&dying->kobj);

	// No "add" was sent for m0: the last put sends no "remove".
	net.received.clear();
	k::kobject_put(&m->kobj);
	EXPECT_TRUE(net.received.empty());
	EXPECT_FALSE(fakes::sysfs_dir_exists("/bus_x/m0"));

	// With "add" sent, the last put sends "remove" before the release.
	thing *n = new_thing();
	n->kobj.kset = ks;
	ASSERT_EQ(k::kobject_add(&n->kobj, nullptr, "n0"), 0);
	ASSERT_EQ(k::kobject_uevent(&n->kobj, k::KOBJ_ADD), 0);
	net.received.clear();
	events().clear();
	k::kobject_put(&n->kobj);
	ASSERT_EQ(net.received.size(), 1u);
	// The explicit length is needed because the text holds a NUL: 16 characters of
	// "remove@/bus_x/n0", the NUL, and the first letter of the next string make 18.
	EXPECT_EQ(net.received[0].substr(0, 18), std::string("remove@/bus_x/n0\0A", 18));
	EXPECT_EQ(events(), std::vector<std::string>{"release:n0"});
	// All members have returned both their parent and their set reference, leaving the creator's
	// one, which kset_unregister drops.
	EXPECT_EQ(k::kref_read(&ks->kobj.kref), 1u);

	k::kset_unregister(ks);
	k::uevent_net_exit(fakes::as_net(&net));
}

TEST_F(KobjTest, CreateAndAddDynamic)
{
	k::kobject *o = k::kobject_create_and_add("dyn", nullptr);
	ASSERT_NE(o, nullptr);
	EXPECT_TRUE(fakes::sysfs_dir_exists("/dyn"));
	// The second object fails to add under the taken name and null is returned; the first one
	// keeps its directory.
	EXPECT_EQ(k::kobject_create_and_add("dyn", nullptr), nullptr);
	// No kobject_del is needed: the last put removes the directory too.
	k::kobject_put(o);
	EXPECT_FALSE(fakes::sysfs_dir_exists("/dyn"));
}

TEST_F(KobjTest, RenameAndMove)
{
	fakes::fake_net net;
	ASSERT_EQ(k::uevent_net_init(fakes::as_net(&net)), 0);
	k::kset *ks = k::kset_create_and_add("class_y", nullptr, nullptr);
	ASSERT_NE(ks, nullptr);
	thing *other = new_thing();
	// This object has the set as parent but is not a member, so it holds one reference on ks,
	// while t below holds two.
	ASSERT_EQ(k::kobject_add(&other->kobj, &ks->kobj, "other"), 0);
	thing *t = new_thing();
	t->kobj.kset = ks;
	ASSERT_EQ(k::kobject_add(&t->kobj, nullptr, "old"), 0);
	// Baseline for the leak checks. A rename swaps one name allocation for another and must free
	// its temporary buffers, so the number has to come back to this value.
	int live = fakes::live_allocations();
	net.received.clear();

	ASSERT_EQ(k::kobject_rename(&t->kobj, "new"), 0);
	EXPECT_STREQ(t->kobj.name, "new");
	EXPECT_TRUE(fakes::sysfs_dir_exists("/class_y/new"));
	ASSERT_EQ(net.received.size(), 1u);
	const std::string &msg = net.received[0];
	EXPECT_EQ(msg.substr(0, 19), std::string("move@/class_y/new\0A", 19));
	// The NULs on both sides make this match a whole variable rather than part of one: 1 + 12 for
	// "DEVPATH_OLD=" + 12 for the path + 1 = 26.
	EXPECT_NE(msg.find(std::string("\0DEVPATH_OLD=/class_y/old\0", 26)), std::string::npos);
	EXPECT_EQ(fakes::live_allocations(), live);

	// A failed rename keeps the name and leaks nothing.
	fakes::sysfs_fail_next("rename", -EEXIST);
	EXPECT_EQ(k::kobject_rename(&t->kobj, "other"), -EEXIST);
	EXPECT_STREQ(t->kobj.name, "new");
	EXPECT_EQ(fakes::live_allocations(), live);
	EXPECT_EQ(k::kref_read(&t->kobj.kref), 1u);

	// Without a parent: -EINVAL.
	k::kobject *lone = k::kobject_create_and_add("lone", nullptr);
	ASSERT_NE(lone, nullptr);
	// The object was created without a parent, and rename needs a parent directory to work in.
	EXPECT_EQ(k::kobject_rename(lone, "x"), -EINVAL);
	EXPECT_EQ(k::kobject_rename(nullptr, "x"), -EINVAL);

	// Move under another parent; the references follow.
	unsigned int ks_refs = k::kref_read(&ks->kobj.kref);
	net.received.clear();
	ASSERT_EQ(k::kobject_move(&t->kobj, &other->kobj), 0);
	EXPECT_EQ(t->kobj.parent, &other->kobj);
	EXPECT_TRUE(fakes::sysfs_dir_exists("/class_y/other/new"));
	EXPECT_EQ(k::kref_read(&other->kobj.kref), 2u);
	// Just the parent reference moved to other; t is still a member and keeps its set reference.
	// With one reference from the creator, one from other and two from t, the count goes from 4 to
	// 3.
	EXPECT_EQ(k::kref_read(&ks->kobj.kref), ks_refs - 1);
	ASSERT_EQ(net.received.size(), 1u);
	EXPECT_NE(net.received[0].find(std::string("\0DEVPATH_OLD=/class_y/new\0", 26)), std::string::npos);
	EXPECT_EQ(fakes::live_allocations(), live + 2); // lone and its name

	// A failed move drops every reference it took.
	fakes::sysfs_fail_next("move", -ENOMEM);
	EXPECT_EQ(k::kobject_move(&t->kobj, nullptr), -ENOMEM);
	EXPECT_EQ(t->kobj.parent, &other->kobj);
	EXPECT_EQ(k::kref_read(&ks->kobj.kref), ks_refs - 1);
	// A count of 1 shows that references taken on t during the moves and the failed attempt were
	// given back.
	EXPECT_EQ(k::kref_read(&t->kobj.kref), 1u);
	// A null parent means the kset.
	ASSERT_EQ(k::kobject_move(&t->kobj, nullptr), 0);
	EXPECT_TRUE(fakes::sysfs_dir_exists("/class_y/new"));
	EXPECT_EQ(k::kref_read(&other->kobj.kref), 1u);

	k::kobject_put(lone);
	k::kobject_put(&t->kobj);
	k::kobject_put(&other->kobj);
	k::kset_unregister(ks);
	k::uevent_net_exit(fakes::as_net(&net));
}

TEST_F(KobjTest, InitMisuse)
{
	auto seq = log_mark();
	// A null object is reported and otherwise ignored; the message prints the pointer as eight hex
	// digits.
	k::kobject_init(nullptr, &thing_type);
	EXPECT_TRUE(logged(seq, "kobject: kobject (00000000): invalid kobject pointer!"));

	// A refused null type must not crash the add or delete paths.
	thing *t = new thing{};
	// The init step is refused, so state_initialized stays false, yet the add step still runs and
	// returns 0. A plain kobject_add on an uninitialized object gives -EINVAL instead.
	EXPECT_EQ(k::kobject_init_and_add(&t->kobj, nullptr, nullptr, "untyped"), 0);
	EXPECT_FALSE(t->kobj.state_initialized);
	k::kobject_del(&t->kobj);
	EXPECT_FALSE(fakes::sysfs_dir_exists("/untyped"));
	// Without a type there is no release function to rely on, so the name and the object are freed
	// by hand. The name goes through kfree_const because it may be a constant string that was not
	// copied.
	k::kfree_const(t->kobj.name);
	delete t;

	thing *r = new_thing();
	seq = log_mark();
	k::kobject_init(&r->kobj, &thing_type);
	expect_complaint_with_stack(log_since(seq), "tried to init an initialized object");
	// The repeated init sets the count to 1 again rather than adding to it, so one put is enough.
	EXPECT_EQ(k::kref_read(&r->kobj.kref), 1u);
	k::kobject_put(&r->kobj);
}

// Network-namespace registry.
bool may_mount() { return false; }
// An arbitrary non-null value; the test just compares it and does not read through it.
const void *initial() { return reinterpret_cast<const void *>(0x1234); }

TEST(KobjNs, Registry)
{
	// The tables are static because the test does not unregister the accepted one, so it must
	// outlive the test body.
	static const k::kobj_ns_type_operations none = {k::KOBJ_NS_TYPE_NONE, may_mount, nullptr, nullptr, initial, nullptr};
	static const k::kobj_ns_type_operations two = {(k::kobj_ns_type)2, may_mount, nullptr, nullptr, initial, nullptr};
	static const k::kobj_ns_type_operations net = {k::KOBJ_NS_TYPE_NET, may_mount, nullptr, nullptr, initial, nullptr};
	// With nothing registered for the type, mounting is allowed and the initial namespace is null.
	// These two checks must precede the registration, after which the callbacks above answer
	// instead.
	EXPECT_TRUE(k::kobj_ns_current_may_mount(k::KOBJ_NS_TYPE_NET));
	EXPECT_EQ(k::kobj_ns_initial(k::KOBJ_NS_TYPE_NET), nullptr);
	EXPECT_EQ(k::kobj_ns_type_register(&none), -EINVAL);
	EXPECT_EQ(k::kobj_ns_type_register(&two), -EINVAL);
	EXPECT_EQ(k::kobj_ns_type_register(&net), 0);
	// The type is already taken, so even the same table is refused a second time.
	EXPECT_EQ(k::kobj_ns_type_register(&net), -EBUSY);
	EXPECT_EQ(k::kobj_ns_type_registered(k::KOBJ_NS_TYPE_NET), 1);
	EXPECT_EQ(k::kobj_ns_type_registered(k::KOBJ_NS_TYPE_NONE), 0);
	EXPECT_FALSE(k::kobj_ns_current_may_mount(k::KOBJ_NS_TYPE_NET));
	EXPECT_EQ(k::kobj_ns_initial(k::KOBJ_NS_TYPE_NET), initial());
	EXPECT_EQ(k::kobj_ns_initial(k::KOBJ_NS_TYPE_NONE), nullptr);
}

} // namespace
