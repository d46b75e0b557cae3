// The "%p" conversions: hashing and its key set-up, restricted pointers,
// and the extensions for symbols, addresses, buffers, bitmaps, UUIDs and
// error names, each through the printf engine.
#include <gtest/gtest.h>
#include <cstdarg>
#include <cstring>
#include <string>
#include "board/board.h"
#include "fakes/fakes.h"
#include "fakes/pointer_objects.h"
#include "morva/errno.h"
#include "morva/err.h"
#include "morva/siphash.h"
#include "morva/sprintf.h"
#include "format_check.h"
#include "morva/text_services.h"
#include "../../lib/vsprintf_objects.h"
#include "morva/preempt.h"

namespace k = kernel;

namespace {

using format_check::fmt;
using format_check::out;

void *bad_low = (void *)0x10;
void *bad_err = (void *)-5L;

// One row: a format with one pointer argument (and an optional leading
// int for '*' widths) and the text it must give.
struct row {
	const char *fmt;
	const void *arg;
	const char *want;
};

void run(const row *rows, size_t n)
{
	for (size_t i = 0; i < n; i++) {
		out o = fmt(rows[i].fmt, rows[i].arg);
		EXPECT_EQ(o.text, rows[i].want) << "format " << rows[i].fmt;
		EXPECT_EQ(o.ret, (int)std::strlen(rows[i].want)) << "format " << rows[i].fmt;
	}
}

const unsigned char mac[6] = {0x00, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f};
const unsigned char ip4[4] = {10, 1, 2, 200};
const unsigned char ip6_loop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const unsigned char ip6_two_runs[16] = {0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 1};
const unsigned char ip6_mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1};
const unsigned char ip6_alt[16] = {0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0};
const unsigned char ip6_isatap[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0, 0x5e, 0xfe, 192, 168, 0, 1};
const unsigned char ip6_full[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0xab, 0xcd, 0, 0};
const unsigned char uuid_bytes[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
				      0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
const unsigned long long phys = 0x1234abcdULL;
const unsigned long long features = 0x8000000000000001ULL;
const char esc[] = "a\tb\n\x01";

struct sin {
	unsigned short family;
	unsigned char port[2];
	unsigned char addr[4];
	unsigned char zero[8];
};
struct sin6 {
	unsigned short family;
	unsigned char port[2];
	unsigned char flow[4];
	unsigned char addr[16];
	unsigned int scope;
};
const sin sa4 = {2, {0x1f, 0x90}, {192, 168, 1, 2}, {}};
const sin6 sa6 = {10, {0, 80}, {0xf1, 0x23, 0x45, 0x67}, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 3};
const sin sa_unix = {1, {0, 0}, {0, 0, 0, 0}, {}};

TEST(PointerFormats, AddressesAndBuffers)
{
	static const row rows[] = {
		{"%px", (void *)0x1234, "00001234"},
		{"%pa", &phys, "0x000000001234abcd"},
		{"%pap", &phys, "0x000000001234abcd"},
		{"%20pad", &phys, "0x000000001234abcd"}, // width ignored
		{"%pa", nullptr, "(null)"},
		{"%pM", mac, "00:1b:2c:3d:4e:5f"},
		{"%pMF", mac, "00-1b-2c-3d-4e-5f"},
		{"%pMR", mac, "5f:4e:3d:2c:1b:00"},
		{"%pm", mac, "001b2c3d4e5f"},
		{"%pmR", mac, "5f4e3d2c1b00"},
		{"%20pM", mac, "   00:1b:2c:3d:4e:5f"},
		{"%pM", bad_low, "(efault)"},
		{"%pM", bad_err, "(efault)"},
		{"%pI4", ip4, "10.1.2.200"},
		{"%pi4", ip4, "010.001.002.200"},
		{"%pI4h", ip4, "200.2.1.10"},
		{"%pI4l", ip4, "200.2.1.10"},
		{"%pI4n", ip4, "10.1.2.200"},
		{"%-14pI4|", ip4, "10.1.2.200    |"},
		{"%pI6", ip6_full, "2001:0db8:0000:0000:0000:0000:abcd:0000"},
		{"%pi6", ip6_full, "20010db80000000000000000abcd0000"},
		{"%pI6c", ip6_full, "2001:db8::abcd:0"},
		{"%pI6c", ip6_loop, "::1"},
		{"%pI6c", ip6_two_runs, "1::1:0:0:1:1"},
		{"%pI6c", ip6_mapped, "::ffff:10.0.0.1"},
		{"%pI6c", ip6_alt, "1:0:1:0:1:0:1:0"},
		{"%pI6c", ip6_isatap, "fe80::200:5efe:192.168.0.1"},
		{"%pi6c", ip6_loop, "00000000000000000000000000000001"},
		{"%pI6c", nullptr, "(null)"},
		{"%pI5", ip4, "(%pI?)"},
		{"%pi7", ip4, "(%pi?)"},
		{"%pISpc", &sa6, "[2001:db8::1]:80"},
		{"%pISc", &sa6, "2001:db8::1"},
		{"%pISpfsc", &sa6, "[2001:db8::1]:80/19088743%3"},
		{"%piS", &sa6, "20010db8000000000000000000000001"},
		{"%pISp", &sa4, "192.168.1.2:8080"},
		{"%piSp", &sa4, "192.168.001.002:8080"},
		{"%pISh", &sa4, "2.1.168.192"},
		{"%pISpc", &sa_unix, "(einval)"},
		{"%pUb", uuid_bytes, "00112233-4455-6677-8899-aabbccddeeff"},
		{"%pU", uuid_bytes, "00112233-4455-6677-8899-aabbccddeeff"},
		{"%pUB", uuid_bytes, "00112233-4455-6677-8899-AABBCCDDEEFF"},
		{"%pUl", uuid_bytes, "33221100-5544-7766-8899-aabbccddeeff"},
		{"%pUL", uuid_bytes, "33221100-5544-7766-8899-AABBCCDDEEFF"},
		{"%pU", nullptr, "(null)"},
		{"%pNF", &features, "0x8000000000000001"},
		{"%pNx", &features, "(%pN?)"},
		{"%pks", "kernel text", "kernel text"},
		{"%.3pks", "kernel text", "ker"},
		{"%pkx", "kernel text", "(einval)"},
		{"%pux", "user", "(einval)"},
	};
	run(rows, sizeof rows / sizeof rows[0]);
}

TEST(PointerFormats, HexAndEscapedBuffers)
{
	const unsigned char b[3] = {1, 2, 3};
	EXPECT_FMT("01 02 03", "%*ph", 3, b);
	EXPECT_FMT("010203", "%*phN", 3, b);
	EXPECT_FMT("01:02:03", "%*phC", 3, b);
	EXPECT_FMT("01-02-03", "%*phD", 3, b);
	EXPECT_FMT("01", "%ph", b);
	EXPECT_FMT("", "%*ph", 0, (void *)nullptr); // width 0: nothing, even for a bad pointer
	EXPECT_FMT("(null)", "%*ph", 3, (void *)nullptr);
	unsigned char big[100];
	for (int i = 0; i < 100; i++)
		big[i] = (unsigned char)i;
	out o = fmt("%*phN", 100, big);
	EXPECT_EQ(o.ret, 128); // only 64 bytes
	EXPECT_EQ(o.text.substr(120), "3c3d3e3f");

	EXPECT_FMT("a\\tb\\n\\001", "%*pE", 5, esc);
	EXPECT_FMT("\\141\\t\\142\\n\\001", "%*pEa", 5, esc); // octal: every byte
	EXPECT_FMT("a\\tb\\n\x01", "%*pEs", 5, esc);
	EXPECT_FMT("\\x61\\x09\\x62\\x0a\\x01", "%*pEh", 5, esc);
	EXPECT_FMT("a", "%pE", esc);
	EXPECT_FMT("", "%*pE", 0, (void *)nullptr);
	// The escaped text is measured in full even when it does not fit.
	char small[4];
	EXPECT_EQ(k::snprintf(small, sizeof small, "%*pE", 5, esc), 10);
	EXPECT_STREQ(small, "a\\t");
}

TEST(PointerFormats, Bitmaps)
{
	unsigned long bits[2] = {0x1ff, 0};
	EXPECT_FMT("00,000001ff", "%*pb", 40, bits);
	EXPECT_FMT("0-8", "%*pbl", 40, bits);
	unsigned long runs[2] = {0x27, 0x80000001};
	EXPECT_FMT("0-2,5,32,63", "%*pbl", 64, runs);
	EXPECT_FMT("80000001,00000027", "%*pb", 64, runs);
	EXPECT_FMT("1,00000027", "%*pb", 33, runs); // the top chunk is cut to its bits
	EXPECT_FMT("7", "%*pb", 3, runs);
	EXPECT_FMT("", "%*pbl", 0, runs);
	EXPECT_FMT("", "%pb", runs);
	EXPECT_FMT("  (null)", "%*pb", 8, (void *)nullptr); // the error text takes the width
	unsigned long none[1] = {0};
	EXPECT_FMT("", "%*pbl", 32, none);
}

TEST(PointerFormats, ErrorNames)
{
	EXPECT_FMT("-ENOMEM", "%pe", k::ERR_PTR(-ENOMEM));
	EXPECT_FMT("-EPROBE_DEFER", "%pe", k::ERR_PTR(-517));
	EXPECT_FMT("  -EINVAL", "%9pe", k::ERR_PTR(-EINVAL));
	EXPECT_FMT("-4000", "%pe", k::ERR_PTR(-4000)); // no name
	// An ordinary pointer is hashed: no key yet.
	int x;
	EXPECT_FMT("(ptrval)", "%pe", (void *)&x);
	EXPECT_FMT("00000000", "%pe", (void *)nullptr);
}

const fakes::fake_symbol syms[] = {
	{0xc0101000, 0x80, "do_work", nullptr},
	{0xbf000100, 0x40, "mod_fn", "dummy"},
};

TEST(PointerFormats, Symbols)
{
	fakes::set_symbols(syms, 2);
	EXPECT_FMT("do_work+0x10/0x80", "%pS", (void *)0xc0101010);
	EXPECT_FMT("do_work+0x10/0x80", "%pSR", (void *)0xc0101010);
	EXPECT_FMT("do_work", "%ps", (void *)0xc0101010);
	EXPECT_FMT("mod_fn+0x4/0x40 [dummy]", "%pS", (void *)0xbf000104);
	EXPECT_FMT("mod_fn+0x4/0x40 [dummy 00ff]", "%pSb", (void *)0xbf000104);
	// A return address just past the end still names its caller.
	EXPECT_FMT("do_work+0x80/0x80", "%pB", (void *)0xc0101080);
	EXPECT_FMT("0xc0101080", "%pS", (void *)0xc0101080);
	EXPECT_FMT("   do_work", "%10ps", (void *)0xc0101000);
	fakes::set_symbols(nullptr, 0);
}

TEST(PointerFormats, HashingAndKeySetUp)
{
	int x, y;
	// Until the generator is ready there is no key: "(ptrval)".
	fakes::set_rng_ready(false);
	ASSERT_EQ(k::vsprintf_init_hashval(), 0);
	unsigned long h;
	EXPECT_EQ(k::ptr_to_hashval(&x, &h), -EBUSY);
	EXPECT_FMT("(ptrval)", "%p", (void *)&x);
	EXPECT_FMT("(ptrval)", "%10p", (void *)&x); // the text fills its own width of 8
	EXPECT_FMT("00000000", "%p", (void *)nullptr);
	EXPECT_FMT("fffffff4", "%p", (void *)-12L);

	// The ready notification fills the key once; the hash is stable after.
	fakes::set_rng_ready(true);
	ASSERT_TRUE(k::filled_random_ptr_key);
	EXPECT_FALSE(k::siphash_key_is_zero(&k::ptr_key));
	ASSERT_EQ(k::ptr_to_hashval(&x, &h), 0);
	char want[16];
	std::snprintf(want, sizeof want, "%08lx", h);
	EXPECT_EQ(h, (unsigned long)k::siphash_1u32((k::u32)(uintptr_t)&x, &k::ptr_key));
	EXPECT_FMT(want, "%p", (void *)&x);
	EXPECT_FMT(want, "%pZ", (void *)&x); // an unknown letter is a plain pointer
	EXPECT_EQ(fmt("%p", (void *)&x).text, fmt("%p", (void *)&x).text);
	EXPECT_NE(fmt("%p", (void *)&x).text, fmt("%p", (void *)&y).text);
	char wide[24];
	std::snprintf(wide, sizeof wide, "%16lx", h);
	EXPECT_FMT(wide, "%16p", (void *)&x);
	// A pointer that is not an error still hashes through "%pe".
	EXPECT_FMT(want, "%pe", (void *)&x);

	k::filled_random_ptr_key = false;
	k::ptr_key = {};
}

TEST(PointerFormats, RestrictedPointers)
{
	int x;
	void *p = (void *)0xc0123456;
	k::kptr_restrict = 0;
	EXPECT_FMT("(ptrval)", "%pK", (void *)&x);
	k::kptr_restrict = 2;
	fakes::set_kptr_context(0, true, true);
	EXPECT_FMT("00000000", "%pK", p);
	k::kptr_restrict = 1;
	EXPECT_FMT("c0123456", "%pK", p);
	fakes::set_kptr_context(0, false, true); // no syslog capability
	EXPECT_FMT("00000000", "%pK", p);
	fakes::set_kptr_context(0, true, false); // ids changed by a set-id exec
	EXPECT_FMT("00000000", "%pK", p);
	fakes::set_kptr_context(0x10000, true, true); // in a hard interrupt
	EXPECT_FMT("pK-error", "%pK", p);
	fakes::set_kptr_context(k::SOFTIRQ_OFFSET, true, true); // serving a softirq
	EXPECT_FMT("pK-error", "%pK", p);
	EXPECT_FMT("  pK-error", "%10pK", p);
	fakes::set_kptr_context(0, false, false);
	k::kptr_restrict = 0;
}

TEST(PointerFormats, UserStringsAreCopiedSafely)
{
	// A page of user memory with the next one absent.
	const k::u32 base = 0x10000;
	board::user_map(base, 0x1000, board::uprot::read);
	auto put = [&](k::u32 at, const char *s) { ASSERT_TRUE(board::user_poke(at, s, std::strlen(s) + 1)); };
	auto uptr = [](k::u32 a) { return (const void *)(uintptr_t)a; };
	put(base, "from user");
	EXPECT_FMT("from user", "%pus", uptr(base));
	EXPECT_FMT("from", "%.4pus", uptr(base));
	EXPECT_FMT("  from user", "%11pus", uptr(base));
	// A string that ends just before the absent page reads in full.
	put(base + 0x1000 - 4, "end");
	EXPECT_FMT("end", "%pus", uptr(base + 0x1000 - 4));
	// One that runs into it is a fault, not a crash.
	std::string run(40, 'r');
	ASSERT_TRUE(board::user_poke(base + 0x1000 - 40, run.data(), 40));
	EXPECT_FMT("(efault)", "%pus", uptr(base + 0x1000 - 20));
	// After whole chunks were printed the fault stops the text there.
	EXPECT_EQ(fmt("%pus", uptr(base + 0x1000 - 40)).text, std::string(32, 'r'));
	EXPECT_FMT("(efault)", "%pus", uptr(0x20000)); // nothing mapped
	EXPECT_FMT("(null)", "%pus", (void *)nullptr);
	// A long string crosses several chunks.
	std::string longer(150, 'x');
	put(base + 0x100, longer.c_str());
	EXPECT_EQ(fmt("%pus", uptr(base + 0x100)).text, longer);
	board::user_reset();
}

int nested(char *buf, size_t n, const char *f, ...)
{
	va_list ap;
	va_start(ap, f);
	k::va_format vaf = {f, &ap};
	int r = k::snprintf(buf, n, "<%pV>", &vaf);
	va_end(ap);
	return r;
}

TEST(PointerFormats, NestedAndRustOnly)
{
	char buf[64];
	EXPECT_EQ(nested(buf, sizeof buf, "%d-%pM", 7, mac), 21);
	EXPECT_STREQ(buf, "<7-00:1b:2c:3d:4e:5f>");
	fakes::reset_warnings();
	EXPECT_FMT("(%pA?)", "%pA", (void *)&buf);
	EXPECT_FMT("(%pA?)", "%pA", (void *)&buf);
	EXPECT_EQ(fakes::warn_count(), 1); // warned once
	EXPECT_EQ(fakes::last_warn().text, "Please remove %pA from non-Rust code\n");
}

TEST(PointerFormats, BootOptions)
{
	k::debug_boot_weak_hash_enable(nullptr);
	EXPECT_EQ(k::debug_boot_weak_hash, 1);
	EXPECT_FMT("e80f8647", "%p", (void *)0x10001);
	k::debug_boot_weak_hash = 0;
	EXPECT_EQ(k::no_hash_pointers_enable(nullptr), 0);
	EXPECT_TRUE(k::no_hash_pointers);
	EXPECT_FMT("00010001", "%p", (void *)0x10001);
	k::no_hash_pointers = false;
}

} // namespace
