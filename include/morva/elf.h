// 32-bit ELF records: file header, section and program headers, notes.
#pragma once
#include "morva/types.h"

// Lays out 32-bit ELF file, section, program and note headers in fixed-width fields, so that they
// match the records in an image byte for byte.
#define ELFMAG "\177ELF"
// Compare only these 4 bytes: the literal also ends in a NUL, where a file has its class byte.
#define SELFMAG 4
#define EI_CLASS 4
#define ELFCLASS32 1
#define ELFCLASS64 2
#define ET_EXEC 2
#define ET_DYN 3
#define PT_NOTE 4
#define NT_GNU_BUILD_ID 3

KERNEL_BEGIN

typedef struct elf32_hdr {
	unsigned char e_ident[16];
	u16 e_type;
	u16 e_machine;
	u32 e_version;
	u32 e_entry;
	u32 e_phoff;
	u32 e_shoff;
	u32 e_flags;
	u16 e_ehsize;
	u16 e_phentsize;
	u16 e_phnum;
	u16 e_shentsize;
	u16 e_shnum;
	u16 e_shstrndx;
} Elf32_Ehdr;
static_assert(sizeof(Elf32_Ehdr) == 52);

typedef struct elf32_shdr {
	u32 sh_name;
	u32 sh_type;
	u32 sh_flags;
	u32 sh_addr;
	u32 sh_offset;
	u32 sh_size;
	u32 sh_link;
	u32 sh_info;
	u32 sh_addralign;
	u32 sh_entsize;
} Elf32_Shdr;
static_assert(sizeof(Elf32_Shdr) == 40);

typedef struct elf32_phdr {
	u32 p_type;
	u32 p_offset;
	u32 p_vaddr;
	u32 p_paddr;
	u32 p_filesz;
	u32 p_memsz;
	u32 p_flags;
	u32 p_align;
} Elf32_Phdr;
static_assert(sizeof(Elf32_Phdr) == 32);

// Name and descriptor follow, each padded to 4 bytes: sizes 4 and 20 make 12 + 4 + 20 = 36 bytes.
typedef struct elf32_note {
	u32 n_namesz;
	u32 n_descsz;
	u32 n_type;
} Elf32_Nhdr;

KERNEL_END
