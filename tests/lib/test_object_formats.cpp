// The "%p" extensions that describe kernel objects: resources, path names,
// block devices, clocks, flags words, dates, FourCC codes, firmware and
// device-tree nodes.
#include <gtest/gtest.h>
#include <cstdarg>
#include <cstring>
#include <string>
#include "fakes/pointer_objects.h"
#include "morva/gfp.h"
#include "morva/mm_flags.h"
#include "morva/page-flags.h"
#include "morva/sprintf.h"
#include "morva/of.h"
#include "../../lib/vsprintf_objects.h"

namespace k = kernel;

namespace {

// Formats through the kernel's vsnprintf and checks that the returned length equals the length of
// the text in the buffer. A result of 512 characters or more would be cut and fail that check, so
// expected texts have to stay shorter.
std::string fmt(const char *f, ...)
{
	char buf[512];
	va_list ap;
	va_start(ap, f);
	int r = k::vsnprintf(buf, sizeof buf, f, ap);
	va_end(ap);
	EXPECT_EQ(r, (int)std::strlen(buf)) << f;
	return buf;
}

// One pointer argument per format. Since arg is a const void pointer, a nullptr row also goes
// through the variable arguments as a real pointer.
struct row {
	const char *fmt;
	const void *arg;
	const char *want;
};

// The comparison is by content, because fmt returns a std::string. A mismatch names the format and
// the loop goes on with the remaining rows.
void run(const row *rows, size_t n)
{
	for (size_t i = 0; i < n; i++)
		EXPECT_EQ(fmt(rows[i].fmt, rows[i].arg), rows[i].want) << "format " << rows[i].fmt;
}

TEST(ObjectFormats, Resources)
{
	static const k::resource bus = {0, 255, "bus", IORESOURCE_BUS};
	static const k::resource irq = {17, 17, "irq", IORESOURCE_IRQ};
	static const k::resource port = {0x60, 0x60, "kbd", IORESOURCE_IO};
	static const k::resource mem = {0xfe000000, 0xfe00ffff, "regs", IORESOURCE_MEM};
	// Both ends need more than 32 bits. %pR spells the attribute bits out as words, while %pr
	// prints the same flags as one hex number.
	static const k::resource win = {0x600000000ULL, 0x63fffffffULL, "pcie",
					 IORESOURCE_MEM | IORESOURCE_MEM_64 | IORESOURCE_PREFETCH |
						 IORESOURCE_WINDOW};
	// An unset resource has no meaningful address, so only its size is printed: 0xfff - 0 + 1 =
	// 0x1000.
	static const k::resource unset = {0, 0xfff, "bar", IORESOURCE_MEM | IORESOURCE_UNSET};
	// No type bit is set, so even %pR falls back to question marks and the raw flags.
	static const k::resource odd = {1, 2, "?", 0};
	// DMA numbers print in decimal, so 0x100-0x1ff comes out as 256-511.
	static const k::resource off = {0x100, 0x1ff, "dma", IORESOURCE_DMA | IORESOURCE_DISABLED};
	// Width and precision apply to the finished text: [irq 17] has 8 characters, so width 30 puts
	// 22 spaces before it, and precision 4 keeps only its first 4.
	static const row rows[] = {
		{"%pR", &bus, "[bus 00-ff]"},
		{"%pR", &irq, "[irq 17]"},
		{"%pr", &irq, "[irq 17 flags 0x400]"},
		{"%pR", &port, "[io  0x0060]"},
		{"%pR", &mem, "[mem 0xfe000000-0xfe00ffff]"},
		{"%pR", &win, "[mem 0x600000000-0x63fffffff 64bit pref window]"},
		{"%pr", &win, "[mem 0x600000000-0x63fffffff flags 0x302200]"},
		{"%pR", &unset, "[mem size 0x00001000]"},
		{"%pR", &odd, "[??? 0x00000001-0x00000002 flags 0x0]"},
		{"%pR", &off, "[dma 256-511 disabled]"},
		{"%30pR|", &irq, "                      [irq 17]|"},
		{"%.4pR", &irq, "[irq"},
		{"%pR", nullptr, "(null)"},
	};
	run(rows, sizeof rows / sizeof rows[0]);
}

TEST(ObjectFormats, FlagWords)
{
	static const unsigned long kernel_flags = GFP_KERNEL;
	static const unsigned long kernel_dma = GFP_KERNEL | __GFP_DMA;
	// Bit 0x200 has no name in the gfp table, so it is left over after the named flags and printed
	// in hex.
	static const unsigned long odd_gfp = __GFP_NOWARN | 0x200;
	static const unsigned long transhuge = GFP_TRANSHUGE;
	static const unsigned long zero = 0;
	// The zone is a number stored in the upper bits of the page flags, not a flag of its own. Zone
	// 1 gives 0x40000000, which puts the field at bit 30.
	static const unsigned long zone1 = 1UL << k::ZONES_PGSHIFT;
	// Locked, dirty and head are bits 0, 4 and 6, together 0x51. Zone 2 adds 2 << 30 = 0x80000000,
	// hence 0x80000051 in the expected text.
	static const unsigned long page = (1UL << k::PG_locked) | (1UL << k::PG_dirty) | (1UL << k::PG_head) |
					  (2UL << k::ZONES_PGSHIFT);
	static const unsigned long vma = k::VM_READ | k::VM_WRITE | k::VM_MAYREAD | k::VM_MERGEABLE;
	// The argument is the address of the flags word, not its value. Combined names win over their
	// parts, so GFP_KERNEL plus the DMA bit prints as two names and not as a list of single bits.
	static const row rows[] = {
		{"%pGg", &kernel_flags, "GFP_KERNEL"},
		{"%pGg", &kernel_dma, "GFP_KERNEL|GFP_DMA"},
		{"%pGg", &odd_gfp, "__GFP_NOWARN|0x200"},
		{"%pGg", &transhuge, "GFP_TRANSHUGE"},
		{"%pGg", &zero, ""},
		{"%pGp", &zero, "0x0(zone=0)"},
		{"%pGp", &zone1, "0x40000000(zone=1)"},
		{"%pGp", &page, "0x80000051(locked|dirty|head|zone=2)"},
		{"%pGv", &vma, "read|write|mayread|mergeable"},
		{"%pGx", &zero, "(%pG?)"},
		{"%pGx", nullptr, "(null)"}, // the pointer is checked first
	};
	run(rows, sizeof rows / sizeof rows[0]);
}

TEST(ObjectFormats, FlagTablesFollowTheDefinitions)
{
	// Every page flag bit below NR_PAGEFLAGS has exactly one name.
	unsigned long seen = 0;
	int n = 0;
	// The tables end at an entry with a null name, so a walk needs no length.
	for (const auto *r = k::pageflag_names; r->name; r++, n++) {
		// Clearing the lowest set bit has to leave nothing, which rules out masks of several bits:
		// 0x50 & 0x4f would leave 0x40.
		EXPECT_EQ(r->mask & (r->mask - 1), 0u) << r->name;
		EXPECT_EQ(seen & r->mask, 0u) << r->name;
		seen |= r->mask;
	}
	EXPECT_EQ(n, 20);
	// The masks do not overlap, so a full set of low bits means that no page flag lacks a name. A
	// new page flag needs a table entry and a higher count above.
	EXPECT_EQ(seen, (1UL << k::NR_PAGEFLAGS) - 1);
	EXPECT_STREQ(k::pageflag_names[1].name, "waiters");
	EXPECT_EQ(k::pageflag_names[1].mask, 1UL << k::PG_waiters);
	n = 0;
	for (const auto *r = k::gfpflag_names; r->name; r++)
		n++;
	EXPECT_EQ(n, 35);
	EXPECT_STREQ(k::gfpflag_names[10].name, "GFP_NOWAIT");
	// The gfp table also names combinations, here 0x2000 | 0x800, so the single-bit check made on
	// page flags would not hold for it.
	EXPECT_EQ(k::gfpflag_names[10].mask, 0x2800u);
	n = 0;
	for (const auto *r = k::vmaflag_names; r->name; r++)
		n++;
	EXPECT_EQ(n, 30);
}

TEST(ObjectFormats, Dates)
{
	// Fields run from seconds up to years. The month counts from 0 and the year from 1900, so 2
	// and 124 mean March 2024. The r modifier prints them raw, as 0124-02.
	static const k::rtc_time tm = {9, 8, 7, 5, 2, 124, 0, 0, 0};
	static const long long t = 1709622489; // 2024-03-05 07:08:09 UTC
	// One second before the epoch, so the conversion has to round down to the previous day instead
	// of toward zero.
	static const long long before = -1;
	static const row rows[] = {
		{"%ptR", &tm, "2024-03-05T07:08:09"},
		{"%ptRs", &tm, "2024-03-05 07:08:09"},
		{"%ptRd", &tm, "2024-03-05"},
		{"%ptRt", &tm, "07:08:09"},
		{"%ptRr", &tm, "0124-02-05T07:08:09"},
		{"%ptRdr", &tm, "0124-02-05"},
		{"%20ptR|", &tm, "2024-03-05T07:08:09|"}, // width not applied
		{"%ptT", &t, "2024-03-05T07:08:09"},
		{"%ptTs", &t, "2024-03-05 07:08:09"},
		{"%ptT", &before, "1969-12-31T23:59:59"},
		{"%ptX", &tm, "(%pt?)"},
		{"%ptR", nullptr, "(null)"},
	};
	run(rows, sizeof rows / sizeof rows[0]);
}

TEST(ObjectFormats, FourCC)
{
	static const unsigned char yuyv[4] = {'Y', 'U', 'Y', 'V'};
	// Bit 31 marks the code as big-endian and is not part of the characters. Without it the top
	// byte is 0x01, which is unprintable and shows as a dot, but the hex value keeps the bit:
	// 0x81424752.
	static const unsigned int be = 0x80000000u | 'R' | 'G' << 8 | 'B' << 16 | 0x01 << 24;
	static const row rows[] = {
		{"%p4cc", yuyv, "YUYV little-endian (0x56595559)"},
		{"%p4cc", &be, "RGB. big-endian (0x81424752)"},
		{"%p4xx", nullptr, "(%p4?)"}, // the letters are checked before the pointer
		{"%p4cc", nullptr, "(null)"},
	};
	run(rows, sizeof rows / sizeof rows[0]);
}

TEST(ObjectFormats, PathsDisksAndClocks)
{
	// The dentry, file, disk and clock fakes are weak definitions: a call
	// into their file (no symbols known) links them in.
	fakes::set_symbols(nullptr, 0);
	// The root is its own parent, and that is how the walk upwards knows where to stop.
	fakes::fake_dentry root = {&root, "/"};
	fakes::fake_dentry a = {&root, "a"};
	fakes::fake_dentry b = {&a, "b"};
	fakes::fake_dentry c = {&b, "c"};
	fakes::fake_dentry bad = {(fakes::fake_dentry *)0x20, "x"};
	EXPECT_EQ(fmt("%pd", &b), "b");
	EXPECT_EQ(fmt("%pd2", &b), "a/b");
	EXPECT_EQ(fmt("%pd3", &b), "/a/b");
	// Asking for more components than exist stops at the root. The path then starts with a slash
	// and is the same as for %pd3.
	EXPECT_EQ(fmt("%pd4", &b), "/a/b");
	EXPECT_EQ(fmt("%pd4", &c), "/a/b/c");
	EXPECT_EQ(fmt("%pd", &root), "/");
	EXPECT_EQ(fmt("%pd2", &root), "/");
	// Precision cuts the joined path, not the single names: /a/b/c becomes /a/.
	EXPECT_EQ(fmt("%.3pd4", &c), "/a/");
	EXPECT_EQ(fmt("%-8pd2|", &b), "a/b     |");
	EXPECT_EQ(fmt("%pd2", &bad), "(efault)"); // a bad parent anywhere: only the error
	EXPECT_EQ(fmt("%pd", (void *)nullptr), "(null)");
	fakes::fake_file_dentry f = {&c};
	// The file leads to dentry c, whose last two components are printed.
	EXPECT_EQ(fmt("%pD2", &f), "b/c");
	EXPECT_EQ(fmt("%pD", (void *)nullptr), "(null)");

	// Partition 0 stands for the whole disk and adds no number. A disk name that ends in a digit
	// gets a p before the partition number, so that mmcblk0 and 2 do not run together as mmcblk02.
	fakes::fake_bdev whole = {"sda", 0}, sda1 = {"sda", 1}, mmc = {"mmcblk0", 2};
	EXPECT_EQ(fmt("%pg", &whole), "sda");
	EXPECT_EQ(fmt("%pg", &sda1), "sda1");
	EXPECT_EQ(fmt("%pg", &mmc), "mmcblk0p2");
	EXPECT_EQ(fmt("%pg", (void *)0x8), "(efault)");

	fakes::fake_clk clk = {"uart"};
	EXPECT_EQ(fmt("%pC", &clk), "uart");
	EXPECT_EQ(fmt("%pCn", &clk), "uart");
	EXPECT_EQ(fmt("%6pC|", &clk), "  uart|");
}

// Device-tree nodes of the live tree, linked by hand: the formats reach
// them through the firmware-node operations and the property readers.
struct dt_node {
	// The node points into itself (properties to compat) and into its parent, so a dt_node must
	// not be copied or moved, and a parent has to outlive its children.
	k::device_node dn{};
	k::property compat{};
	dt_node(dt_node *parent, const char *name, const char *path, unsigned int phandle, unsigned long flags,
		const char *compatible, int compatible_len)
	{
		// Comes before the field assignments because it sets up the embedded kobject, whose
		// reference count refs() reads.
		k::of_node_init(&dn);
		dn.name = name;
		dn.path_component = path;
		dn.phandle = phandle;
		dn.flags = flags;
		dn.parent = parent ? &parent->dn : nullptr;
		// Without a compatible string the property list stays empty, which is the case that makes
		// %pOFc print nothing for soc.
		if (compatible) {
			compat.name = const_cast<char *>("compatible");
			compat.value = const_cast<char *>(compatible);
			compat.length = compatible_len;
			dn.properties = &compat;
		}
	}
	unsigned int refs() const { return k::kref_read(&dn.kobj.kref); }
};

TEST(ObjectFormats, FirmwareAndDeviceTreeNodes)
{
	// Two strings in one property, split by a NUL. The length is taken with sizeof because strlen
	// would stop at the first: 21 + 1 + 7 + 1 = 30 bytes.
	static const char compat[] = "brcm,bcm2835-aux-uart\0ns16550";
	dt_node root(nullptr, "", "/", 0, 0, nullptr, 0);
	dt_node soc(&root, "soc", "soc", 1, 0, nullptr, 0);
	dt_node uart(&soc, "serial", "serial@7e215040", 42, (1UL << 1) | (1UL << 3), compat, (int)sizeof(compat));
	// Building a full path takes references on the ancestors. The sum over all three nodes is
	// compared at the end to show that each one was returned.
	unsigned int before = root.refs() + soc.refs() + uart.refs();
	k::fwnode_handle *uart_fw = &uart.dn.fw_handle, *soc_fw = &soc.dn.fw_handle;
	EXPECT_EQ(fmt("%pOF", &uart.dn), "/soc/serial@7e215040");
	EXPECT_EQ(fmt("%pOFf", &uart.dn), "/soc/serial@7e215040");
	EXPECT_EQ(fmt("%pOFn", &uart.dn), "serial");
	// Several field letters may follow F, and their results are joined with colons.
	EXPECT_EQ(fmt("%pOFnp", &uart.dn), "serial:42");
	EXPECT_EQ(fmt("%pOFP", &uart.dn), "serial@7e215040");
	EXPECT_EQ(fmt("%pOFP", &root.dn), "/");
	// Each of the four positions is either a letter or a dash. The two flag bits set on uart turn
	// on D and P.
	EXPECT_EQ(fmt("%pOFF", &uart.dn), "D-P-");
	EXPECT_EQ(fmt("%pOFc", &uart.dn), "brcm,bcm2835-aux-uart");
	EXPECT_EQ(fmt("%pOFC", &uart.dn), "\"brcm,bcm2835-aux-uart\",\"ns16550\"");
	EXPECT_EQ(fmt("%pOFc", &soc.dn), ""); // no compatible property
	EXPECT_EQ(fmt("%pOFz", &uart.dn), "/soc/serial@7e215040"); // unknown field: full name
	EXPECT_EQ(fmt("%24pOFn|", &uart.dn), "                  serial|");
	EXPECT_EQ(fmt("%pOX", &uart.dn), "(%pO?)");
	EXPECT_EQ(fmt("%pOF", (void *)nullptr), "(null)");
	EXPECT_EQ(fmt("%pfw", uart_fw), "/soc/serial@7e215040");
	EXPECT_EQ(fmt("%pfwf", uart_fw), "/soc/serial@7e215040");
	EXPECT_EQ(fmt("%pfwP", uart_fw), "serial@7e215040");
	// The letter after f is checked before the pointer, so a null argument still reports the bad
	// format.
	EXPECT_EQ(fmt("%pfx", nullptr), "(%pf?)");
	EXPECT_EQ(fmt("%-22pfw|", soc_fw), "/soc                  |");
	EXPECT_EQ(root.refs() + soc.refs() + uart.refs(), before); // every ancestor reference put back
}

} // namespace
