// The exec request: what the credential transition of an exec reads and
// writes. The loader fills the rest in when it exists.
#pragma once
#include "morva/types.h"

KERNEL_BEGIN

struct cred;
struct file;

// Why an exec may not raise privileges (bprm->unsafe).
constexpr int LSM_UNSAFE_SHARE = 1;
constexpr int LSM_UNSAFE_PTRACE = 2;
constexpr int LSM_UNSAFE_NO_NEW_PRIVS = 4;

// Personality bits cleared when an exec gains privileges.
constexpr unsigned int PER_CLEAR_ON_SETID = 0x0400000u | 0x0040000u | 0x0100000u | 0x0200000u;
static_assert(PER_CLEAR_ON_SETID == 0x740000u);

struct linux_binprm {
	struct file *file;
	struct cred *cred;        // the new credentials
	int unsafe;
	unsigned int per_clear;
	unsigned int secureexec : 1;
	const char *filename;
};

KERNEL_END
