// High-memory pages mapped into the kernel: persistent kmaps (may sleep,
// shared slots below the linear map) and local kmaps (per task, strictly
// nested, never sleeping). Low-memory pages are their linear address.
#pragma once
#include "morva/types.h"
#include "morva/mm_types_min.h"
#include "asm/page.h"

KERNEL_BEGIN

struct page;
struct task_struct;

void page_address_init(void);
void set_page_address(struct page *page, void *virtual_);
// The persistent address of a high-memory page (page_address uses it), or null.
void *page_address_highmem(const struct page *page);

void *kmap_high(struct page *page);
void kunmap_high(struct page *page);
void *kmap_high_get(struct page *page);
void __kmap_flush_unused(void);

void *__kmap_local_pfn_prot(unsigned long pfn, pgprot_t prot);
void *__kmap_local_page_prot(struct page *page, pgprot_t prot);
void kunmap_local_indexed(const void *vaddr);
// The context switch's hooks for a task that holds local kmaps.
void __kmap_local_sched_out(void);
void __kmap_local_sched_in(void);
void kmap_local_fork(struct task_struct *tsk);
struct page *__kmap_to_page(void *vaddr);

void zero_user_segments(struct page *page, unsigned int start1, unsigned int end1, unsigned int start2,
			unsigned int end2);
unsigned long __totalhigh_pages(void);
unsigned long __nr_free_highpages(void);

KERNEL_END
