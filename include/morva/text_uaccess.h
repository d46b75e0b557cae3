// User-memory copies used by the text parsers. The copy machinery belongs
// to the user-access code; these are the entry points the parsers call.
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

KERNEL_END
