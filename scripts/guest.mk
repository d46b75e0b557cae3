# Guest user space for the boot tests: freestanding ARM programs built on
# our own small library (tests/guest/lib), no C library and no host headers.
#   build/guest/NAME.elf               one per tests/guest/NAME.c (or NAME/*.c)
#   build/guest/initramfs-NAME.cpio    /init = NAME.elf, /dev/console
#   build/guest/initramfs-busybox.cpio the Debian busybox as a real user space
O       ?= build
CROSS   ?= arm-none-eabi-
CC      := $(CROSS)gcc
LD      := $(CROSS)ld
AR      := $(CROSS)ar
G       := $(O)/guest
SRC     := tests/guest
BUSYBOX := $(O)/sysroot/armhf/bin/busybox

# The user ABI of the board (EABI, hard-float tag) without touching VFP.
ARCHFLAGS := -march=armv7-a -marm -mfloat-abi=hard -mfpu=vfpv3-d16 -mgeneral-regs-only \
	-fno-short-enums -fno-short-wchar
CFLAGS  := $(ARCHFLAGS) -std=gnu11 -O2 -g -ffreestanding -nostdinc -fno-pic \
	-fno-stack-protector -fno-asynchronous-unwind-tables -fno-unwind-tables \
	-ffunction-sections -fdata-sections -Wall -Wextra -Werror -Wno-unused-parameter \
	-I$(SRC)/include -I$(G)/include
LIBGCC  := $(shell $(CC) $(ARCHFLAGS) -print-libgcc-file-name)

LIBSRC  := $(wildcard $(SRC)/lib/*.c)
LIBOBJ  := $(patsubst $(SRC)/lib/%.c,$(G)/lib/%.o,$(LIBSRC))
CRT0    := $(G)/lib/crt0.o
PROGS   := $(sort $(basename $(notdir $(wildcard $(SRC)/*.c))) \
	$(notdir $(patsubst %/,%,$(filter-out $(SRC)/include/ $(SRC)/lib/,$(wildcard $(SRC)/*/)))))
ELFS    := $(addprefix $(G)/,$(addsuffix .elf,$(PROGS)))
CPIOS   := $(addprefix $(G)/initramfs-,$(addsuffix .cpio,$(PROGS)))
BBCPIO  := $(if $(wildcard $(BUSYBOX)),$(G)/initramfs-busybox.cpio)

.PHONY: all
all: $(ELFS) $(CPIOS) $(BBCPIO)

# System-call numbers from the table.
$(G)/include/morva/unistd.h: $(SRC)/syscall.tbl scripts/guest.mk
	@mkdir -p $(dir $@)
	@{ echo '/* Generated from tests/guest/syscall.tbl. */'; \
	   echo '#ifndef MORVA_UNISTD_H'; echo '#define MORVA_UNISTD_H'; \
	   awk '!/^#/ && NF == 2 { printf "#define __NR_%s %s\n", $$2, $$1 }' $<; \
	   echo '#define __NR_syscalls 464'; \
	   echo '#define __ARM_NR_BASE 0x0f0000'; \
	   echo '#define __ARM_NR_breakpoint (__ARM_NR_BASE + 1)'; \
	   echo '#define __ARM_NR_cacheflush (__ARM_NR_BASE + 2)'; \
	   echo '#define __ARM_NR_set_tls (__ARM_NR_BASE + 5)'; \
	   echo '#define __ARM_NR_get_tls (__ARM_NR_BASE + 6)'; \
	   echo '#endif'; } > $@.tmp && mv $@.tmp $@

HDRS := $(G)/include/morva/unistd.h $(wildcard $(SRC)/include/morva/*.h)

$(G)/lib/%.o: $(SRC)/lib/%.c $(HDRS)
	@mkdir -p $(dir $@)
	@echo "  CC [U]  $<"
	@$(CC) $(CFLAGS) -c $< -o $@

$(G)/lib/%.o: $(SRC)/lib/%.S
	@mkdir -p $(dir $@)
	@echo "  AS [U]  $<"
	@$(CC) $(ARCHFLAGS) -c $< -o $@

$(G)/lib/libmorva-user.a: $(LIBOBJ)
	@rm -f $@
	@$(AR) rcs $@ $^

$(G)/obj/%.o: $(SRC)/%.c $(HDRS)
	@mkdir -p $(dir $@)
	@echo "  CC [U]  $<"
	@$(CC) $(CFLAGS) -c $< -o $@

# A program is NAME.c, or every .c file of the directory NAME/.
define prog_rule
$(G)/$(1).elf: $(if $(wildcard $(SRC)/$(1).c),$(G)/obj/$(1).o,$(patsubst $(SRC)/%.c,$(G)/obj/%.o,$(wildcard $(SRC)/$(1)/*.c))) \
		$(CRT0) $(G)/lib/libmorva-user.a $(SRC)/guest.lds
	@echo "  LD [U]  $$@"
	@$(LD) -static -nostdlib --gc-sections -z noexecstack -z max-page-size=0x1000 --no-enum-size-warning -T $(SRC)/guest.lds -o $$@ \
		$(CRT0) $$(filter %.o,$$(filter-out $(CRT0),$$^)) $(G)/lib/libmorva-user.a $(LIBGCC)
endef
$(foreach p,$(PROGS),$(eval $(call prog_rule,$(p))))

INITRAMFS_BASE := "dir /dev 0755" "nod /dev/console 0600 c 5 1" "dir /proc 0755" \
	"dir /sys 0755" "dir /tmp 1777"

$(G)/initramfs-%.cpio: $(G)/%.elf scripts/mkinitramfs.py
	@echo "  CPIO    $@"
	@python3 scripts/mkinitramfs.py -o $@ $(INITRAMFS_BASE) "file /init $< 0755"

$(G)/initramfs-busybox.cpio: $(BUSYBOX) scripts/mkinitramfs.py
	@echo "  CPIO    $@"
	@python3 scripts/mkinitramfs.py -o $@ $(INITRAMFS_BASE) "dir /etc 0755" \
		"file /bin/busybox $< 0755" "slink /bin/sh busybox 0777" \
		"slink /sbin/init ../bin/busybox 0777" "slink /init bin/busybox 0777"
