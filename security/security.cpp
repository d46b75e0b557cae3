// The security framework's answers with no security module registered.
#include "morva/security.h"

KERNEL_BEGIN

int security_capable(const struct cred *cred, struct user_namespace *ns, int cap, unsigned int opts) { return 0; }

KERNEL_END
