// void c_backtrace(unsigned long fp, const char *loglvl)
// The kernel is built without frame pointers, so there is no frame chain
// to follow: backtraces come from the unwind tables. This hook stays for
// callers of the frame-pointer interface and prints nothing.
#include "asm/assembler.h"

	.syntax unified
	.arm
	.text

ENTRY(c_backtrace)
	bx	lr
ENDPROC(c_backtrace)
