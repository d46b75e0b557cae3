// Fake debugfs (see debugfs_fake.h) and the seq_file calls its files use.
// Entries are host records; the dentry pointers handed to kernel code point
// at them.
#include "fakes/debugfs_fake.h"
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>
#include "morva/debugfs.h"
#include "morva/err.h"
#include "morva/errno.h"

namespace {
// A dentry pointer is a cast node pointer. Removal only clears live and keeps the memory, so old
// pointers and parent links stay readable until reset_debugfs() deletes the nodes.
struct node {
	fakes::debugfs_entry e;
	node *parent;
	bool live;
};
std::vector<node *> nodes;

// What the kernel's file and seq_file pointers stand for.
struct fake_seq {
	int (*show)(kernel::seq_file *, void *);
	void *data;
	std::string text;
	// Set once show has succeeded, so that later reads of the same open file copy from text
	// instead of calling show again.
	bool filled;
};
// Lives on the stack of debugfs_read, which passes its address as the kernel's file pointer;
// single_open, seq_read and single_release cast it back.
struct fake_open_file {
	fake_seq *seq;
};

node *of(kernel::dentry *d) { return reinterpret_cast<node *>(d); }

kernel::dentry *create(const char *name, kernel::umode_t mode, kernel::dentry *parent, void *data,
		       const kernel::file_operations *fops, bool dir)
{
	// An error pointer from a failed directory creation is handed on, so files created under it
	// report the same error.
	if (kernel::IS_ERR(parent))
		return parent;
	node *p = of(parent);
	// A directory "a" and the name "b" give "a/b"; with a null parent the path is just the name.
	std::string path = p ? p->e.path + "/" + name : std::string(name);
	// The lookup skips removed nodes, so a removed path can be created again while a live one
	// gives -EEXIST.
	if (fakes::debugfs_lookup(path))
		return static_cast<kernel::dentry *>(kernel::ERR_PTR(-EEXIST));
	auto *n = new node{{path, mode, dir, data, fops}, p, true};
	nodes.push_back(n);
	return reinterpret_cast<kernel::dentry *>(n);
}

// Marks the live descendants first, then the node itself. The list is not changed, so the nested
// loops over it stay valid.
void remove_tree(node *n)
{
	for (auto *c : nodes)
		if (c->live && c->parent == n)
			remove_tree(c);
	n->live = false;
}
} // namespace

namespace kernel {
struct dentry *debugfs_create_dir(const char *name, struct dentry *parent)
{
	return create(name, 0755, parent, nullptr, nullptr, true);
}

struct dentry *debugfs_create_file(const char *name, umode_t mode, struct dentry *parent, void *data,
				   const struct file_operations *fops)
{
	return create(name, mode, parent, data, fops, false);
}

void debugfs_remove(struct dentry *dentry)
{
	// Null and error pointers are accepted, so callers can pass on the result of a failed
	// creation.
	if (!dentry || IS_ERR(dentry))
		return;
	remove_tree(of(dentry));
}

int single_open(struct file *file, int (*show)(struct seq_file *m, void *v), void *data)
{
	auto *f = reinterpret_cast<fake_open_file *>(file);
	// Owned by the open file until single_release deletes it.
	f->seq = new fake_seq{show, data, {}, false};
	return 0;
}

int single_release(struct inode *, struct file *file)
{
	auto *f = reinterpret_cast<fake_open_file *>(file);
	delete f->seq;
	f->seq = nullptr;
	return 0;
}

ssize_t seq_read(struct file *file, char __user *buf, size_t size, loff_t *ppos)
{
	fake_seq *s = reinterpret_cast<fake_open_file *>(file)->seq;
	if (!s->filled) {
		int r = s->show(reinterpret_cast<seq_file *>(s), s->data);
		if (r < 0)
			return r;
		s->filled = true;
	}
	if (*ppos >= (loff_t)s->text.size())
		return 0;
	// Hands out what is left from *ppos, at most size bytes: a 10-byte text read in chunks of 4
	// yields 4, 4, 2 and then 0 for the end.
	size_t n = s->text.size() - (size_t)*ppos;
	if (n > size)
		n = size;
	std::memcpy(buf, s->text.data() + *ppos, n);
	*ppos += (loff_t)n;
	return (ssize_t)n;
}

loff_t seq_lseek(struct file *, loff_t offset, int whence) { return whence == 0 ? offset : -EINVAL; }

void seq_printf(struct seq_file *m, const char *fmt, ...)
{
	auto *s = reinterpret_cast<fake_seq *>(m);
	char buf[1024];
	va_list ap;
	va_start(ap, fmt);
	int n = std::vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	// vsnprintf returns the length it wanted to write, not what fitted: for 1500 characters only
	// the 1023 in the buffer are appended.
	if (n > 0)
		s->text.append(buf, (size_t)n < sizeof(buf) ? (size_t)n : sizeof(buf) - 1);
}
} // namespace kernel

namespace fakes {
const debugfs_entry *debugfs_lookup(const std::string &path)
{
	for (auto *n : nodes)
		if (n->live && n->e.path == path)
			return &n->e;
	return nullptr;
}

int debugfs_entries()
{
	int c = 0;
	for (auto *n : nodes)
		c += n->live;
	return c;
}

std::string debugfs_read(const std::string &path, size_t chunk, int *err)
{
	if (err)
		*err = 0;
	const debugfs_entry *e = debugfs_lookup(path);
	if (!e || e->dir || !e->fops) {
		if (err)
			*err = -ENOENT;
		return {};
	}
	fake_open_file f{};
	auto *file = reinterpret_cast<kernel::file *>(&f);
	int r = e->fops->open ? e->fops->open(nullptr, file) : 0;
	if (r < 0) {
		if (err)
			*err = r;
		return {};
	}
	std::string out;
	std::vector<char> buf(chunk);
	loff_t pos = 0;
	for (;;) {
		ssize_t n = e->fops->read(file, buf.data(), chunk, &pos);
		// The first error is kept in *err, and any result of zero or less ends the loop; the
		// release operation below still runs after a failed read.
		if (n < 0 && err && !*err)
			*err = (int)n;
		if (n <= 0)
			break;
		out.append(buf.data(), (size_t)n);
	}
	if (e->fops->release)
		e->fops->release(nullptr, file);
	return out;
}

void reset_debugfs()
{
	// Also frees removed nodes, so no dentry pointer handed out earlier may be used after this.
	for (auto *n : nodes)
		delete n;
	nodes.clear();
}
} // namespace fakes
