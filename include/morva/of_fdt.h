// Reading the flattened device tree passed by the boot loader: verification,
// the early scans of set-up time, machine matching and early translation.
#pragma once
#include "morva/types.h"
#include "morva/of_cells.h"

#define OF_BAD_ADDR ((::kernel::u64)-1)

KERNEL_BEGIN

struct earlycon_id;
struct mutex;

extern void *initial_boot_params;
extern phys_addr_t initial_boot_params_pa;
extern u32 of_fdt_crc32;
extern int dt_root_addr_cells;
extern int dt_root_size_cells;

// Initial RAM disk placement found in /chosen.
extern phys_addr_t phys_initrd_start;
extern unsigned long phys_initrd_size;
extern unsigned long initrd_start;
extern unsigned long initrd_end;
extern int initrd_below_start_ok;

bool early_init_dt_verify(void *dt_virt, phys_addr_t dt_phys);
int early_init_dt_scan_root(void);
void early_init_dt_scan_nodes(void);
bool early_init_dt_scan(void *dt_virt, phys_addr_t dt_phys);
int early_init_dt_scan_chosen(char *cmdline);
int early_init_dt_scan_memory(void);
void early_init_dt_add_memory_arch(u64 base, u64 size);
void *early_init_dt_alloc_memory_arch(u64 size, u64 align);
void early_init_fdt_scan_reserved_mem(void);
void early_init_fdt_reserve_self(void);
void of_fdt_limit_memory(int limit);

// Returns the best candidate's data: the iterator gives the next candidate's
// data and sets *compat to its null-terminated compatible list (null: end).
const void *of_flat_dt_match_machine(const void *default_match,
				     const void *(*get_next_compat)(const char *const **compat));
const char *of_flat_dt_get_machine_name(void);

int of_scan_flat_dt(int (*it)(unsigned long node, const char *uname, int depth, void *data), void *data);
int of_scan_flat_dt_subnodes(unsigned long parent,
			     int (*it)(unsigned long node, const char *uname, void *data), void *data);
unsigned long of_get_flat_dt_root(void);
const void *of_get_flat_dt_prop(unsigned long node, const char *name, int *size);
int of_get_flat_dt_subnode_by_name(unsigned long node, const char *uname);
u32 of_get_flat_dt_phandle(unsigned long node);
int of_flat_dt_is_compatible(unsigned long node, const char *name);
int of_fdt_is_compatible(const void *blob, unsigned long node, const char *compat);
bool of_fdt_device_is_available(const void *blob, unsigned long node);

int early_init_dt_scan_chosen_stdout(void);
u64 of_flat_dt_translate_address(unsigned long node);

// Unflattening into the live tree. The boot tree is built from the boot
// blob (or an empty root) with the early allocator and never freed; its
// names and values point into the blob.
struct device_node;
extern struct mutex of_fdt_unflatten_mutex;
void *__unflatten_device_tree(const void *blob, struct device_node *dad, struct device_node **mynodes,
			      void *(*dt_alloc)(u64 size, u64 align), bool detached);
void *of_fdt_unflatten_tree(const unsigned long *blob, struct device_node *dad, struct device_node **mynodes);
void unflatten_device_tree(void);
void unflatten_and_copy_device_tree(void);

KERNEL_END
