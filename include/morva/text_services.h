// Services of other subsystems that the text library calls: user-memory
// copies (user-access code) and random bytes (the random generator).
#pragma once
#include "morva/types.h"

#ifndef __user
#define __user
#endif

KERNEL_BEGIN

// Bytes not copied; the uncopied tail of the destination is zero-filled.
unsigned long copy_from_user(void *to, const void __user *from, unsigned long n);
// New allocation holding the bytes and a terminator, or an error pointer.
void *memdup_user_nul(const void __user *src, size_t len);

// Fills the buffer from the cryptographically secure generator.
void get_random_bytes(void *buf, size_t len);

KERNEL_END
