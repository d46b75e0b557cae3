// Splitting a string into an argument vector. Slot 0 of the allocation
// holds the string copy; the caller gets the vector from slot 1 and frees it
// only with argv_free.
#include "morva/cmdline.h"
#include "morva/ctype.h"
#include "morva/slab.h"

namespace {

constexpr size_t ARGV_STR_MAX = 4194303;

int count_argc(const char *str)
{
	int count = 0;
	bool was_space = true;
	for (; *str; str++) {
		if (kernel::isspace((kernel::u8)*str)) {
			was_space = true;
		} else if (was_space) {
			was_space = false;
			count++;
		}
	}
	return count;
}

} // namespace

KERNEL_BEGIN

void argv_free(char **argv)
{
	if (!argv)
		return;
	argv--;
	kfree(argv[0]);
	kfree(argv);
}

char **argv_split(gfp_t gfp, const char *str, int *argcp)
{
	char *argv_str = kstrndup(str, ARGV_STR_MAX, gfp);
	if (!argv_str)
		return nullptr;
	int argc = count_argc(argv_str);
	char **argv_ret = static_cast<char **>(kmalloc_array((size_t)argc + 2, sizeof(*argv_ret), gfp));
	if (!argv_ret) {
		kfree(argv_str);
		return nullptr;
	}
	*argv_ret = argv_str;
	char **argv = argv_ret + 1;
	bool was_space = true;
	for (char *p = argv_str; *p; p++) {
		if (isspace((u8)*p)) {
			was_space = true;
			*p = '\0';
		} else if (was_space) {
			was_space = false;
			*argv++ = p;
		}
	}
	*argv = nullptr;
	if (argcp)
		*argcp = argc;
	return argv_ret + 1;
}

KERNEL_END
