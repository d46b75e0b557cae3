// Early cpio scan and build-ID notes in memory.
#include <gtest/gtest.h>
#include <cstdio>
#include <cstring>
#include <string>
#include "morva/buildid.h"
#include "morva/earlycpio.h"
#include "morva/errno.h"

using namespace kernel;

namespace {

// Padding is measured from the start of the string, so an archive or note list must be built from
// offset 0 in one string for its parts to land on 4-byte boundaries.
void pad4(std::string &s)
{
	while (s.size() % 4)
		s += '\0';
}

// Builds one entry as header, name with NUL, padding, data, padding. The name size field counts
// the NUL, but neither size field counts padding.
void add_entry(std::string &a, const std::string &name, unsigned mode, const std::string &data,
	       const char *magic = "070701")
{
	// Six magic characters plus 13 fields of 8 hex digits make 110, and the last byte holds the
	// terminator, which the append below leaves out.
	char h[111];
	snprintf(h, sizeof(h), "%s%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X", magic, 1u, mode, 0u, 0u, 1u,
		 0u, (unsigned)data.size(), 0u, 0u, 0u, 0u, (unsigned)name.size() + 1, 0u);
	a += h;
	a += name;
	a += '\0';
	pad4(a);
	a += data;
	pad4(a);
}

TEST(EarlyCpio, FindsRegularFileUnderPath)
{
	std::string a;
	add_entry(a, "kernel/x", 040755, "");
	add_entry(a, "kernel/x/file", 0100644, "hello");
	add_entry(a, "kernel/x/other", 0100644, "second");
	add_entry(a, "TRAILER!!!", 0, "");
	alignas(4) std::vector<char> buf(a.begin(), a.end());
	long next = 0;
	cpio_data cd = find_cpio_data("kernel/x/", buf.data(), buf.size(), &next);
	ASSERT_NE(cd.data, nullptr);
	EXPECT_EQ(std::string((char *)cd.data, cd.size), "hello");
	EXPECT_STREQ(cd.name, "file");
	// The offset in next is relative to the buffer passed in, so the pointer moves up and the
	// length shrinks by the same amount.
	cd = find_cpio_data("kernel/x/", buf.data() + next, buf.size() - next, nullptr);
	ASSERT_NE(cd.data, nullptr);
	EXPECT_STREQ(cd.name, "other");
	cd = find_cpio_data("missing", buf.data(), buf.size(), nullptr);
	EXPECT_EQ(cd.data, nullptr);
	EXPECT_EQ(cd.size, 0u);
}

TEST(EarlyCpio, MalformedArchivesEndTheScan)
{
	std::string a;
	add_entry(a, "f", 0100644, "data");
	// Bad magic.
	std::string bad = a;
	bad[5] = '9';
	EXPECT_EQ(find_cpio_data("f", bad.data(), bad.size(), nullptr).data, nullptr);
	// Non-hex field.
	bad = a;
	// Mode 0100644 is written as 000081A4 at offsets 14 to 21, so this replaces its A.
	bad[20] = 'g';
	EXPECT_EQ(find_cpio_data("f", bad.data(), bad.size(), nullptr).data, nullptr);
	// File size beyond the archive, including one that would wrap a pointer.
	for (const char *size : {"00001000", "FFFFFFF0"}) {
		bad = a;
		// File size is field 6 counting from 0, at offset 54 after the magic.
		memcpy(&bad[6 + 6 * 8], size, 8);
		EXPECT_EQ(find_cpio_data("f", bad.data(), bad.size(), nullptr).data, nullptr) << size;
	}
	// Name size beyond the archive.
	bad = a;
	memcpy(&bad[6 + 11 * 8], "FFFFFFFF", 8);
	EXPECT_EQ(find_cpio_data("f", bad.data(), bad.size(), nullptr).data, nullptr);
	// The checksum variant is accepted; a long name is cut to the field.
	std::string c;
	add_entry(c, "dir/a-very-long-file-name-indeed", 0100644, "x", "070702");
	cpio_data cd = find_cpio_data("dir/", c.data(), c.size(), nullptr);
	ASSERT_NE(cd.data, nullptr);
	EXPECT_EQ(std::string(cd.name), std::string("a-very-long-file-name-indeed").substr(0, MAX_CPIO_FILE_NAME - 1));
}

// The three header words are name size with NUL, unpadded descriptor size and type, in host byte
// order.
void add_note(std::string &s, const std::string &name, unsigned type, const std::string &desc)
{
	unsigned h[3] = {(unsigned)name.size() + 1, (unsigned)desc.size(), type};
	s.append((const char *)h, 12);
	s += name;
	s += '\0';
	pad4(s);
	s += desc;
	pad4(s);
}

TEST(BuildId, NotesInMemory)
{
	std::string s;
	add_note(s, "GNU", 1, "abcd");                    // another note type
	add_note(s, "GNU", 3, std::string(21, 'z'));      // too long: skipped
	add_note(s, "GNU", 3, "0123456789abcdefghij");    // the build ID
	unsigned char id[BUILD_ID_SIZE_MAX];
	// A nonzero fill proves that zeros found later were written by the parser.
	memset(id, 0x55, sizeof(id));
	ASSERT_EQ(build_id_parse_buf(s.data(), id, (u32)s.size()), 0);
	EXPECT_EQ(std::string((char *)id, 20), "0123456789abcdefghij");

	std::string t;
	add_note(t, "GNU", 3, "short");
	memset(id, 0x55, sizeof(id));
	ASSERT_EQ(build_id_parse_buf(t.data(), id, (u32)t.size()), 0);
	EXPECT_EQ(std::string((char *)id, 5), "short");
	for (int i = 5; i < 20; i++)
		EXPECT_EQ(id[i], 0) << "zero-filled";

	std::string none;
	// The type matches but the owner name does not, so no note qualifies.
	add_note(none, "XYZ", 3, "abcd");
	EXPECT_EQ(build_id_parse_buf(none.data(), id, (u32)none.size()), -EINVAL);
	// A descriptor size that runs past the buffer.
	std::string bad = t;
	unsigned huge = 0xfffffff0;
	// Offset 4 is the descriptor size. Header and name take 16 bytes, and 16 + 0xfffffff0 wraps to
	// 0 in 32 bits, so a wrapped end offset would look in range.
	memcpy(&bad[4], &huge, 4);
	EXPECT_EQ(build_id_parse_buf(bad.data(), id, (u32)bad.size()), -EINVAL);
}

} // namespace
