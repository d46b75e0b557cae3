// Services of other subsystems that the text library calls: user-memory
// copies, random bytes, a task's command line, file paths and
// device-managed resources.
#pragma once
#include "morva/types.h"
#include "morva/gfp.h"

#ifndef __user
#define __user
#endif

KERNEL_BEGIN

struct task_struct;
struct file;
struct device;

// Bytes not copied; the uncopied tail of the destination is zero-filled.
unsigned long copy_from_user(void *to, const void __user *from, unsigned long n);
// New allocation holding the bytes and a terminator, or an error pointer.
void *memdup_user_nul(const void __user *src, size_t len);

// Fills the buffer from the cryptographically secure generator.
void get_random_bytes(void *buf, size_t len);

// Up to buflen bytes of the task's argument area (arguments separated by
// zero bytes); 0 for a task without an address space.
int get_cmdline(struct task_struct *task, char *buffer, int buflen);
// The file's path written at the end of buf, or an error pointer.
char *file_path(struct file *file, char *buf, int buflen);

typedef void (*dr_release_t)(struct device *dev, void *res);
void *__devres_alloc_node(dr_release_t release, size_t size, gfp_t gfp, int nid, const char *name);
void devres_add(struct device *dev, void *res);
void devres_free(void *res);

KERNEL_END
