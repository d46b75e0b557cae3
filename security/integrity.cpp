// Integrity support shared by measurement modules: whether informational
// integrity messages are audited ("integrity_audit=").
#include "morva/security.h"
#include "morva/kstrtox.h"
#include "morva/init.h"

KERNEL_BEGIN

int integrity_audit_info;

static __init int integrity_audit_setup(char *str)
{
	unsigned long audit;
	if (!kstrtoul(str, 0, &audit))
		integrity_audit_info = audit ? 1 : 0;
	return 1;
}
__setup("integrity_audit=", integrity_audit_setup);

KERNEL_END
