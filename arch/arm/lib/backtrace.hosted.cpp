// Hosted form of the frame-pointer backtrace hook (it prints nothing on
// this system either way).
#include "morva/bug.h"

KERNEL_BEGIN

void c_backtrace(unsigned long fp, const char *loglvl)
{
	(void)fp;
	(void)loglvl;
}

KERNEL_END
