// Debug file system entry points, and the least of the file and seq_file
// interfaces that a read-only debugfs file is built on. The file-system core
// and debugfs proper are not built yet: these declarations are what library
// code registers through until they land (and grow this header).
#pragma once
#include "morva/types.h"
#include "morva/compiler.h"

KERNEL_BEGIN

struct dentry;
struct inode;
struct file;
struct seq_file;
struct module;

// The operations of an open file that a seq_file-backed attribute uses.
struct file_operations {
	struct module *owner;
	loff_t (*llseek)(struct file *file, loff_t offset, int whence);
	ssize_t (*read)(struct file *file, char __user *buf, size_t count, loff_t *pos);
	int (*open)(struct inode *inode, struct file *file);
	int (*release)(struct inode *inode, struct file *file);
};

// Returns the new entry, or an error value that the other calls accept.
struct dentry *debugfs_create_dir(const char *name, struct dentry *parent);
struct dentry *debugfs_create_file(const char *name, umode_t mode, struct dentry *parent, void *data,
				   const struct file_operations *fops);
// Removes an entry and everything below it; null and error values are ignored.
void debugfs_remove(struct dentry *dentry);

// seq_file: one show callback renders the whole file.
int single_open(struct file *file, int (*show)(struct seq_file *m, void *v), void *data);
int single_release(struct inode *inode, struct file *file);
ssize_t seq_read(struct file *file, char __user *buf, size_t size, loff_t *ppos);
loff_t seq_lseek(struct file *file, loff_t offset, int whence);
void seq_printf(struct seq_file *m, const char *fmt, ...) __printf(2, 3);

KERNEL_END
