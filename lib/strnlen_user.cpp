// Length of a NUL-terminated user string, a word at a time.
#include "morva/uaccess.h"

KERNEL_BEGIN

long strnlen_user(const char __user *str, long count)
{
	unsigned long s = (unsigned long)str;
	if (count <= 0 || s >= USER_ADDR_END)
		return 0;
	unsigned long max = USER_ADDR_END - s;
	if ((unsigned long)count < max)
		max = count;

	unsigned long align = s & 3;
	const char __user *p = (const char __user *)(s - align);
	max += align;
	unsigned long last = (max - 1) & ~3ul; // offset of the last word to examine

	unsigned int ua = uaccess_save_and_enable();
	u32 c;
	long ret = 0;
	if (__get_user_4(p, USER_ADDR_LIMIT, &c))
		goto out;
	// The bytes before the string must not look like its terminator.
	c |= ~(~0u << (8 * align));
	for (unsigned long res = 0;; res += 4) {
		u32 t = (c + 0xfefefeffu) & ~c & 0x80808080u;
		if (t) {
			ret = res + __builtin_ctz(t) / 8 + 1 - align;
			goto out;
		}
		if (res >= last) {
			if (res + 4 - align >= (unsigned long)count)
				ret = count + 1;
			goto out; // else: end of user space, 0
		}
		if (__get_user_4(p + res + 4, USER_ADDR_LIMIT, &c))
			goto out;
	}
out:
	uaccess_restore(ua);
	return ret;
}

KERNEL_END
