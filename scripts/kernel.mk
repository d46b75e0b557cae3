# Target build: vmmorva, its raw binary and boot image, loadable modules, device trees.
O       ?= build
CROSS   ?= arm-none-eabi-
CXX     := $(CROSS)g++
CC      := $(CROSS)gcc
LD      := $(CROSS)ld
OBJCOPY := $(CROSS)objcopy
NM      := $(CROSS)nm
KO      := $(O)/kernel
SYSROOT := $(O)/sysroot/armhf

# Fixed by the release; the builder and host are build-time choices.
KERNELRELEASE := 6.12.119+qmt-vcz-v7l
UTS_VERSION   := \#1 SMP Tovi 1:6.12.119-1+qmt1+0tovi4 (2026-12-02)
BUILD_USER    ?= morva
BUILD_HOST    ?= morva-build

# The layout's source directories; those not created yet are skipped.
KSRCDIRS := $(wildcard arch init kernel mm fs ipc security crypto block io_uring lib drivers net)
# Sources built as loadable modules instead of into the image (path without .cpp).
MODULES  :=

ALL_CPP  := $(shell find $(KSRCDIRS) -name '*.cpp' ! -name '*.hosted.cpp' | sort)
MOD_CPP  := $(addsuffix .cpp,$(MODULES))
KSRC_CPP := $(filter-out $(MOD_CPP),$(ALL_CPP))
KSRC_S   := $(shell find $(KSRCDIRS) -name '*.S' ! -name '*.lds.S' | sort)
KOBJS    := $(patsubst %.cpp,$(KO)/%.o,$(KSRC_CPP)) $(patsubst %.S,$(KO)/%.o,$(KSRC_S))

ARCHFLAGS := -march=armv7-a -marm -mfloat-abi=hard -mfpu=vfpv3-d16 -mgeneral-regs-only \
	-fno-short-enums -fno-short-wchar
CPPFLAGS  := -Iinclude -Iarch/arm/include -I$(KO)/generated -Iinclude/fdt-env \
	-isystem $(SYSROOT)/include -isystem $(SYSROOT)/include/arm-linux-gnueabihf \
	-D__MORVA__ -D__KERNEL__
CXXFLAGS  := $(ARCHFLAGS) -std=gnu++20 -O2 -g -ffreestanding -fno-exceptions -fno-rtti \
	-fno-threadsafe-statics -fno-use-cxa-atexit -fno-strict-aliasing -fno-common \
	-fno-delete-null-pointer-checks -fno-pic -fno-asynchronous-unwind-tables -funwind-tables \
	-ffunction-sections -fdata-sections -fno-stack-protector \
	-Wall -Wextra -Werror -Wno-missing-field-initializers -Wno-unused-parameter
ASFLAGS   := $(ARCHFLAGS) -D__ASSEMBLY__ -g
LIBGCC    := $(shell $(CC) $(ARCHFLAGS) -print-libgcc-file-name)
# Dependency libraries; zlib, zstd and liblzma run only inside kernel_neon_begin/end.
DEPLIBS   := $(wildcard $(addprefix $(SYSROOT)/lib/,libfdt.a liblz4.a libzstd.a libz.a liblzma.a libxxhash.a))

.PHONY: all dtbs modules
all: $(O)/vmmorva $(O)/Image $(O)/uImage modules

$(KO)/generated/compile.h: FORCE
	@mkdir -p $(dir $@)
	@{ echo '#define UTS_RELEASE "$(KERNELRELEASE)"'; \
	   echo '#define UTS_VERSION "$(UTS_VERSION)"'; \
	   echo '#define MORVA_COMPILE_BY "$(BUILD_USER)"'; \
	   echo '#define MORVA_COMPILE_HOST "$(BUILD_HOST)"'; \
	   echo '#define MORVA_COMPILER "$(shell $(CC) --version | head -n1)"'; \
	   echo '#define MORVA_LINKER "$(shell $(LD) --version | head -n1)"'; } > $@.tmp
	@cmp -s $@.tmp $@ && rm -f $@.tmp || mv $@.tmp $@

# The built-in console fonts, converted from the packaged PSF fonts.
$(KO)/generated/font_vga.h: scripts/mkfont.py
	@python3 scripts/mkfont.py $(O)/sysroot/fonts/usr/share/consolefonts $@
$(KO)/lib/fonts/font_vga.o: $(KO)/generated/font_vga.h

# The security hook types and dispatchers, from the hook table.
$(KO)/generated/lsm_hook_defs.h: security/lsm_hooks.tbl scripts/gen_lsm_hooks.py
	@mkdir -p $(dir $@)
	@python3 scripts/gen_lsm_hooks.py $< $@ $(KO)/generated/lsm_dispatch.inc
$(KO)/generated/lsm_dispatch.inc: $(KO)/generated/lsm_hook_defs.h

$(KO)/%.o: %.cpp $(KO)/generated/compile.h | $(KO)/generated/lsm_hook_defs.h
	@mkdir -p $(dir $@)
	@echo "  CXX     $<"
	@$(CXX) $(CPPFLAGS) $(CXXFLAGS) -MMD -MP -c $< -o $@

$(KO)/%.o: %.S $(KO)/generated/compile.h
	@mkdir -p $(dir $@)
	@echo "  AS      $<"
	@$(CC) $(CPPFLAGS) $(ASFLAGS) -MMD -MP -c $< -o $@

$(KO)/vmmorva.lds: arch/arm/kernel/vmmorva.lds.S
	@mkdir -p $(dir $@)
	@$(CC) -E -P -x c -D__ASSEMBLY__ $(CPPFLAGS) $< -o $@

# Every function keeps its own unwind index entry: in a merged run of equal
# entries the unwinder would take the first instruction of any but the first
# function for one past its prologue.
$(O)/vmmorva: $(KOBJS) $(KO)/vmmorva.lds $(DEPLIBS)
	@echo "  LD      $@"
	@$(LD) -nostdlib --no-undefined --no-enum-size-warning -z noexecstack --gc-sections --no-merge-exidx-entries \
		-T $(KO)/vmmorva.lds \
		-Map $(O)/vmmorva.map -o $@ $(KOBJS) --start-group $(DEPLIBS) $(LIBGCC) --end-group
	@$(NM) -n $@ > $(O)/System.map

$(O)/Image: $(O)/vmmorva
	@$(OBJCOPY) -O binary -R .comment -S $< $@

# Legacy boot-image header: the emulator's loader puts the image at 0x8000 directly.
$(O)/uImage: $(O)/Image scripts/mkbootimage.py
	@python3 scripts/mkbootimage.py $< $@ 0x8000

# Loadable modules: relocatable objects with their module sections.
modules: $(patsubst %,$(O)/%.ko,$(notdir $(MODULES)))
define module_rule
$(O)/$(notdir $(1)).ko: $(KO)/$(1).mod.o
	@echo "  LD [M]  $$@"
	@$(LD) -r -o $$@ $$<
$(KO)/$(1).mod.o: $(1).cpp $(KO)/generated/compile.h
	@mkdir -p $$(dir $$@)
	@echo "  CXX [M] $$<"
	@$(CXX) $(CPPFLAGS) $(CXXFLAGS) -fno-function-sections -fno-data-sections -DMODULE \
		-DKBUILD_MODNAME='"$(notdir $(1))"' -MMD -MP -c $$< -o $$@
endef
$(foreach m,$(MODULES),$(eval $(call module_rule,$(m))))

# Device trees for the emulated boards.
DTS  := $(wildcard arch/arm/boot/dts/*.dts)
dtbs: $(patsubst arch/arm/boot/dts/%.dts,$(O)/dts/%.dtb,$(DTS))
$(O)/dts/%.dtb: arch/arm/boot/dts/%.dts
	@mkdir -p $(dir $@)
	@dtc -q -I dts -O dtb -o $@ $<

FORCE:
-include $(KOBJS:.o=.d)
