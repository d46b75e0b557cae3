/*
 * Layout of the kernel image. _text is the entry, 0x8000 above the start of
 * the kernel's RAM; _stext, _etext, __init_begin and __init_end fall on
 * 2 MiB boundaries so that section permissions can be applied per 2 MiB
 * section entry.
 */
#define PAGE_OFFSET  0xC0000000
#define TEXT_OFFSET  0x00008000
#define SECTION_SIZE 0x00200000

#define INITCALL_LEVEL(n) \
	__initcall##n##_start = .; KEEP(*(.initcall##n.init)) KEEP(*(.initcall##n##s.init))

OUTPUT_ARCH(arm)

/* The two vector pages' run addresses (the rest of the image needs no region). */
MEMORY
{
	VECTORS : ORIGIN = 0xffff0000, LENGTH = 0x2000
}
ENTRY(stext)

/* The initial page tables: five pages just below the image. */
swapper_pg_dir = PAGE_OFFSET + TEXT_OFFSET - 0x5000;

/* System calls not built yet answer -ENOSYS. */
#include "asm/syscall_provide.lds.h"

SECTIONS
{
	/DISCARD/ : {
		*(.ARM.exidx.exit.text) *(.ARM.extab.exit.text) *(.note.GNU-stack) *(.comment)
		*(.exitcall.exit) *(.discard) *(.discard.*)
		*(__irqchip_of_table) *(__timer_of_table)
	}

	. = PAGE_OFFSET + TEXT_OFFSET;
	_text = .;
	.head.text : {
		KEEP(*(.head.text))
	}

	. = ALIGN(SECTION_SIZE);
	.text : {
		_stext = .;
		__idmap_text_start = .;
		*(.idmap.text)
		__idmap_text_end = .;
		. = ALIGN(32);
		__hyp_idmap_text_start = .;
		*(.hyp.idmap.text)
		__hyp_idmap_text_end = .;
		. = ALIGN(32);
		__entry_text_start = .;
		*(.entry.text)
		__entry_text_end = .;
		. = ALIGN(8);
		__lock_text_start = .;
		*(.spinlock.text .spinlock.text.*)
		__lock_text_end = .;
		__cpuidle_text_start = .;
		*(.cpuidle.text)
		__cpuidle_text_end = .;
		. = ALIGN(8);
		__sched_text_start = .;
		*(.sched.text)
		__sched_text_end = .;
		*(.text.hot .text.hot.*)
		*(.text .text.* .gnu.linkonce.t.*)
		*(.text.unlikely .text.unlikely.*)
		*(.fixup)
		*(.glue_7) *(.glue_7t) *(.vfp11_veneer) *(.v4_bx)
	}

	. = ALIGN(SECTION_SIZE);
	_etext = .;

	. = ALIGN(4096);
	__start_rodata = .;
	.rodata : {
		*(.rodata .rodata.* .gnu.linkonce.r.*)
		. = ALIGN(4);
		__start___ex_table = .;
		KEEP(*(__ex_table))
		__stop___ex_table = .;
		. = ALIGN(4);
		__start___ksymtab = .;
		KEEP(*(SORT(___ksymtab+*)))
		__stop___ksymtab = .;
		__start___ksymtab_gpl = .;
		KEEP(*(SORT(___ksymtab_gpl+*)))
		__stop___ksymtab_gpl = .;
		__start___kcrctab = .;
		KEEP(*(SORT(___kcrctab+*)))
		__stop___kcrctab = .;
		__start___kcrctab_gpl = .;
		KEEP(*(SORT(___kcrctab_gpl+*)))
		__stop___kcrctab_gpl = .;
		KEEP(*(__ksymtab_strings))
		. = ALIGN(4);
		__start___param = .;
		KEEP(*(__param))
		__stop___param = .;
		. = ALIGN(4);
		__start_notes = .;
		KEEP(*(.note.*))
		__stop_notes = .;
	}
	__end_rodata = .;

	/* The unwind index and its extra instructions, for the unwinder. */
	. = ALIGN(8);
	.ARM.unwind_idx : {
		__start_unwind_idx = .;
		*(.ARM.exidx*)
		__stop_unwind_idx = .;
	}
	.ARM.unwind_tab : {
		__start_unwind_tab = .;
		*(.ARM.extab*)
		__stop_unwind_tab = .;
	}

	. = ALIGN(SECTION_SIZE);
	__init_begin = .;
	.init.text : {
		_sinittext = .;
		*(.init.text .init.text.*)
		_einittext = .;
	}
	/*
	 * The vector tables run at 0xffff0000 and the stubs at 0xffff1000;
	 * they are loaded here and copied there by early_trap_init. They sit
	 * in a memory region of their own, so the image's location counter
	 * never visits their run addresses.
	 */
	. = ALIGN(32);
	__vectors_lma = .;
	.vectors : AT(__vectors_lma) { KEEP(*(.vectors)) } > VECTORS
	.vectors.bhb.loop8 ADDR(.vectors) : AT(LOADADDR(.vectors) + SIZEOF(.vectors)) {
		KEEP(*(.vectors.bhb.loop8))
	} > VECTORS
	.vectors.bhb.bpiall ADDR(.vectors) : AT(LOADADDR(.vectors.bhb.loop8) + SIZEOF(.vectors.bhb.loop8)) {
		KEEP(*(.vectors.bhb.bpiall))
	} > VECTORS
	.stubs ADDR(.vectors) + 0x1000 : AT(LOADADDR(.vectors.bhb.bpiall) + SIZEOF(.vectors.bhb.bpiall)) {
		KEEP(*(.stubs))
	} > VECTORS
	__vectors_start = LOADADDR(.vectors);
	__vectors_end = __vectors_start + SIZEOF(.vectors);
	__vectors_bhb_loop8_start = LOADADDR(.vectors.bhb.loop8);
	__vectors_bhb_loop8_end = __vectors_bhb_loop8_start + SIZEOF(.vectors.bhb.loop8);
	__vectors_bhb_bpiall_start = LOADADDR(.vectors.bhb.bpiall);
	__vectors_bhb_bpiall_end = __vectors_bhb_bpiall_start + SIZEOF(.vectors.bhb.bpiall);
	__stubs_start_lma = LOADADDR(.stubs);
	__stubs_end_lma = __stubs_start_lma + SIZEOF(.stubs);
	ASSERT(SIZEOF(.stubs) <= 0x1000, "the stubs must fit their page")
	. = __stubs_end_lma;

	.init.proc.info : {
		__proc_info_begin = .;
		KEEP(*(.proc.info.init))
		__proc_info_end = .;
	}
	.init.arch.info : {
		__arch_info_begin = .;
		KEEP(*(.arch.info.init))
		__arch_info_end = .;
	}
	.init.tagtable : {
		__tagtable_begin = .;
		KEEP(*(.taglist.init))
		__tagtable_end = .;
	}
	.init.smpalt : {
		__smpalt_begin = .;
		KEEP(*(.alt.smp.init))
		__smpalt_end = .;
	}
	.init.pv_table : {
		__pv_table_begin = .;
		/* Not kept: each entry goes with the section of its stub. */
		*(.pv_table)
		__pv_table_end = .;
	}
	.init.data : {
		*(.init.data .init.data.*)
		*(.init.rodata .init.rodata.*)
		. = ALIGN(16);
		__setup_start = .;
		KEEP(*(.init.setup))
		__setup_end = .;
		. = ALIGN(4);
		__start_lsm_info = .;
		KEEP(*(.lsm_info.init))
		__end_lsm_info = .;
		__start_early_lsm_info = .;
		KEEP(*(.early_lsm_info.init))
		__end_early_lsm_info = .;
		. = ALIGN(4);
		__earlycon_table = .;
		KEEP(*(__earlycon_table))
		__earlycon_table_end = .;
		/*
		 * The interrupt-controller and timer tables hold only their
		 * end entries until start-up calls irqchip_init and
		 * timer_probe: the drivers' entries (discarded above) would
		 * pull in the interrupt core and the services it needs, which
		 * the image does not have yet.
		 */
		. = ALIGN(4);
		__irqchip_of_table = .;
		KEEP(*(__irqchip_of_table_end))
		. = ALIGN(4);
		__timer_of_table = .;
		KEEP(*(__timer_of_table_end))
		. = ALIGN(4);
		__initcall_start = .;
		KEEP(*(.initcallearly.init))
		INITCALL_LEVEL(0)
		INITCALL_LEVEL(1)
		INITCALL_LEVEL(2)
		INITCALL_LEVEL(3)
		INITCALL_LEVEL(4)
		INITCALL_LEVEL(5)
		__initcallrootfs_start = .;
		KEEP(*(.initcallrootfs.init))
		INITCALL_LEVEL(6)
		INITCALL_LEVEL(7)
		__initcall_end = .;
		. = ALIGN(4);
		__con_initcall_start = .;
		KEEP(*(.con_initcall.init))
		__con_initcall_end = .;
		. = ALIGN(4);
		__initramfs_start = .;
		KEEP(*(.init.ramfs))
		. = ALIGN(8);
		KEEP(*(.init.ramfs.info))
	}
	/*
	 * The static per-CPU section: the initial contents copied into every
	 * CPU's unit at boot, and the address space per-CPU pointers live in.
	 */
	. = ALIGN(4096);
	.data..percpu : {
		__per_cpu_load = .;
		__per_cpu_start = .;
		*(.data..percpu..first)
		. = ALIGN(4096);
		*(.data..percpu..page_aligned)
		. = ALIGN(64);
		*(.data..percpu..read_mostly)
		. = ALIGN(64);
		*(.data..percpu)
		*(.data..percpu..shared_aligned)
		__per_cpu_end = .;
	}
	/* Global constructors are not allowed: fail the link if any appear. */
	.init_array : { __init_array_start = .; *(.init_array*) *(.ctors*) __init_array_end = .; }
	ASSERT(__init_array_end == __init_array_start, "kernel code must not have global constructors")

	. = ALIGN(SECTION_SIZE);
	__init_end = .;

	_sdata = .;
	.data : {
		. = ALIGN(8192);
		*(.data..init_task)
		. = ALIGN(4096);
		*(.data..page_aligned)
		. = ALIGN(64);
		*(.data..cacheline_aligned)
		*(.data..read_mostly)
		. = ALIGN(4);
		__start_ro_after_init = .;
		*(.data..ro_after_init)
		__end_ro_after_init = .;
		. = ALIGN(4);
		/* Written at run time (once flags), so not with the read-only data. */
		__start___bug_table = .;
		*(__bug_table)
		__stop___bug_table = .;
		*(.data .data.* .gnu.linkonce.d.*)
		*(.got .got.plt)
	}
	_edata = .;

	. = ALIGN(8);
	.bss (NOLOAD) : {
		__bss_start = .;
		*(.bss..page_aligned)
		*(.bss .bss.* .gnu.linkonce.b.*)
		*(COMMON)
		. = ALIGN(8);
		__bss_stop = .;
	}
	. = ALIGN(4096);
	_end = .;

	.ARM.attributes 0 : { *(.ARM.attributes) }
	.debug_info 0 : { *(.debug_info .gnu.linkonce.wi.*) }
	.debug_abbrev 0 : { *(.debug_abbrev) }
	.debug_line 0 : { *(.debug_line .debug_line.*) }
	.debug_str 0 : { *(.debug_str) }
	.debug_aranges 0 : { *(.debug_aranges) }
	.debug_ranges 0 : { *(.debug_ranges) }
	.debug_frame 0 : { *(.debug_frame) }
	.debug_loc 0 : { *(.debug_loc) }
	.symtab 0 : { *(.symtab) }
	.strtab 0 : { *(.strtab) }
	.shstrtab 0 : { *(.shstrtab) }
}
