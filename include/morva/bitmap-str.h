// Bitmaps as text: hexadecimal masks in 32-bit groups ("%*pb") and lists of
// bit ranges with optional strides ("%*pbl").
#pragma once
#include "morva/types.h"
#include "morva/compiler.h"

KERNEL_BEGIN

// Hex groups, most significant first, separated by commas or white space;
// the text ends at buflen bytes or the first newline. 0, -EINVAL, -EOVERFLOW.
int bitmap_parse(const char *buf, unsigned int buflen, unsigned long *maskp, int nmaskbits);
int bitmap_parse_user(const char __user *ubuf, unsigned int ulen, unsigned long *maskp, int nmaskbits);
// Regions "all", "A", "A-B", each optionally ":used/group"; "N" is the last
// bit. The text ends at NUL or newline. 0, -EINVAL, -ERANGE, -EOVERFLOW.
int bitmap_parselist(const char *buf, unsigned long *maskp, int nmaskbits);
int bitmap_parselist_user(const char __user *ubuf, unsigned int ulen, unsigned long *maskp, int nmaskbits);

// The mask or list and a newline into buf, up to the end of buf's page.
int bitmap_print_to_pagebuf(bool list, char *buf, const unsigned long *maskp, int nmaskbits);
// count bytes from offset off of the list or mask text (terminator
// included): the bytes copied, 0 past the end, -ENOMEM.
int bitmap_print_list_to_buf(char *buf, const unsigned long *maskp, int nmaskbits, loff_t off, size_t count);
int bitmap_print_bitmask_to_buf(char *buf, const unsigned long *maskp, int nmaskbits, loff_t off, size_t count);

KERNEL_END
