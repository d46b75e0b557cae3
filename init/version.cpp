// The system's name record and the boot banner.
#include "morva/utsname.h"
#include "morva/user_namespace.h"
#include "compile.h"

// Builds the boot-time name record and the banner texts from string literals joined at compile
// time, so the banners need no formatting code to assemble them.
#define MORVA_BUILD_ID MORVA_COMPILE_BY "@" MORVA_COMPILE_HOST
#define MORVA_TOOLCHAIN MORVA_COMPILER ", " MORVA_LINKER

KERNEL_BEGIN

struct uts_namespace init_uts_ns = {
	.name = {
		.sysname = "Morva",
		.nodename = "(none)",
		.release = UTS_RELEASE,
		.version = UTS_VERSION,
		.machine = "arm",
		.domainname = "(none)",
	},
	.user_ns = &init_user_ns,
	.ucounts = nullptr,
	.ns = {.ops = &utsns_operations, .inum = PROC_UTS_INIT_INO, .count = REFCOUNT_INIT(2)},
};

const char morva_banner[] =
	"Morva version " UTS_RELEASE " (" MORVA_BUILD_ID ") (" MORVA_TOOLCHAIN ") " UTS_VERSION "\n";

// A format, unlike morva_banner: the caller supplies three strings for the %s fields, in order.
const char morva_proc_banner[] = "%s version %s (" MORVA_BUILD_ID ") (" MORVA_TOOLCHAIN ") %s\n";

KERNEL_END
