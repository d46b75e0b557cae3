// Helpers for the assembly files.
#pragma once
#ifdef __ASSEMBLY__

#define ENTRY(name) \
	.globl name; \
	.type name, %function; \
	.align 2; \
name:
#define ENDPROC(name) .size name, . - name
#define ret_lr bx lr

// An SMP instruction with its uniprocessor replacement: the boot code
// rewrites the SMP form in place when the system has one CPU.
#define ALT_SMP(instr...) \
9998:	instr
#define ALT_UP(instr...) \
	.pushsection ".alt.smp.init", "a"; \
	.long 9998b - .; \
9997:	instr; \
	.if . - 9997b != 4; \
	.error "ALT_UP() content must assemble to exactly 4 bytes"; \
	.endif; \
	.popsection

#endif
