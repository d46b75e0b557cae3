@ Calibrated busy loops: a fixed cost per iteration (subtract, branch), so
@ loops_per_jiffy measured at boot converts time into iterations.
	.syntax	unified
	.arm

	.section .text.__loop_udelay, "ax", %progbits
	.align	5
	.globl	__loop_udelay
	.type	__loop_udelay, %function
@ r0 = microseconds: xloops = usecs * 214748 (2^31 * HZ / 10^6)
__loop_udelay:
	ldr	r2, =214748
	mul	r0, r2, r0
	.globl	__loop_const_udelay
	.type	__loop_const_udelay, %function
@ r0 = xloops: loops = (xloops * loops_per_jiffy) >> 31, rounded up
__loop_const_udelay:
	ldr	r2, =loops_per_jiffy
	ldr	r2, [r2]
	umull	r1, r0, r2, r0		@ r0:r1 = xloops * lpj
	adds	r1, r1, #0xffffffff	@ carry = low word non-zero
	adcs	r0, r0, r0		@ loops = 2 * high + carry
	bxeq	lr
	.globl	__loop_delay
	.type	__loop_delay, %function
@ r0 = loops
__loop_delay:
1:	subs	r0, r0, #1
	bhi	1b
	bx	lr
	.size	__loop_udelay, . - __loop_udelay
	.ltorg
