// Copying a NUL-terminated string from user space, a word at a time.
#include "morva/uaccess.h"
#include "morva/string.h"

KERNEL_BEGIN

namespace {

// Non-zero exactly when the word holds a zero byte.
inline u32 has_zero(u32 c) { return (c + 0xfefefeffu) & ~c & 0x80808080u; }

// 0xff in every byte before the first zero byte, 0 from it on.
inline u32 zero_mask(u32 t) { return ((t - 1) & ~t) >> 7; }

inline int get_word(const char __user *p, u32 *w)
{
	unsigned int ua = uaccess_save_and_enable();
	int err = __get_user_4(p, USER_ADDR_LIMIT, w);
	uaccess_restore(ua);
	return err;
}

inline int get_byte(const char __user *p, u8 *b)
{
	unsigned int ua = uaccess_save_and_enable();
	int err = __get_user_1(p, USER_ADDR_LIMIT, b);
	uaccess_restore(ua);
	return err;
}

} // namespace

long strncpy_from_user(char *dst, const char __user *src, long count)
{
	if (count <= 0)
		return 0;
	unsigned long s = (unsigned long)src;
	if (s >= USER_ADDR_END)
		return -EFAULT;
	unsigned long max = USER_ADDR_END - s;
	if ((unsigned long)count < max)
		max = count;

	unsigned long res = 0;
	while (max >= 4) {
		u32 c;
		// A word that faults (it may straddle into an unmapped page) is
		// retried byte by byte below.
		if (get_word(src + res, &c))
			break;
		u32 t = has_zero(c);
		if (t) {
			u32 mask = zero_mask(t);
			u32 w = c & mask;
			memcpy(dst + res, &w, 4);
			return res + (mask ? (32 - __builtin_clz(mask)) / 8 : 0);
		}
		memcpy(dst + res, &c, 4);
		res += 4;
		max -= 4;
	}
	while (max) {
		u8 b;
		if (get_byte(src + res, &b))
			return -EFAULT;
		dst[res] = b;
		if (!b)
			return res;
		res++;
		max--;
	}
	if (res >= (unsigned long)count)
		return res;
	return -EFAULT; // ran into the end of user space
}

KERNEL_END
