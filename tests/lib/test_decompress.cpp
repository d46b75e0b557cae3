// Boot-image decompression: method table, gzip over zlib, and the LZ4, lzop,
// XZ and zstd wrappers, on images made by the host tools.
#include <lzma.h>
#include <zlib.h>
#include "test_decompress_helpers.h"
#include "fakes/fakes.h"
#include "morva/errno.h"
#include "morva/lzo.h"

using namespace dtest;

namespace {

// Feeds compressed images to the boot decompressors through the calling modes of the helpers and
// checks the output, return value, position and error text. kFormats pairs each host tool with its
// decoder for the tests common to the formats; the later sections edit images byte by byte to
// reach single error paths. The callbacks and the helpers share one state, io, which reset_io
// points at an image, and last_error gives the text a decoder reported. Allocation failures are
// armed with a count of allocations to let through and disarmed with -1.
struct format {
	const char *name;
	const char *tool; // compresses stdin to stdout
	// Two entries may share a decoder, so tests that need to tell them apart compare the name as
	// well.
	kernel::decompress_fn fn;
	// The error texts that check_damage is given for images of this format.
	std::set<std::string> messages;
};

// The gzip out-of-memory texts are left out, so they don't pass as an answer to damaged data.
const std::set<std::string> kGzipMessages = {"Not a gzip file", "header error", "read error", "write error",
					    "uncompression error"};
const std::set<std::string> kLz4Messages = {"data corrupted", "invalid header", "Decoding failed",
					   "chunk length is longer than allocated"};
const std::set<std::string> kLzoMessages = {"invalid header", "file corrupted", "dest len longer than block size",
					   "Compressed data violation"};
const std::set<std::string> kXzMessages = {"XZ decompressor ran out of memory",
					  "Input is not in the XZ format (wrong magic bytes)",
					  "Input was encoded with settings that are not supported by this XZ decoder",
					  "XZ-compressed data is corrupt", "Bug in the XZ decompressor"};
const std::set<std::string> kZstdMessages = {"ZSTD-compressed data is truncated",
					    "ZSTD-compressed data has an incomplete frame header",
					    "ZSTD-compressed data is corrupt", "ZSTD-compressed data is probably corrupt",
					    "Input is not in the ZSTD format (wrong magic bytes)",
					    "ZSTD-compressed data has too large a window size", "Failed to flush()"};

// lz4 needs -l for the legacy frame, whose magic is the one unlz4 takes. xz and zstd appear twice
// to cover different integrity checks: xz uses CRC64 unless told otherwise, and zstd adds its
// content checksum with --check.
const format kFormats[] = {
	{"gzip", "gzip -9 -c", kernel::gunzip, kGzipMessages},
	{"lz4", "lz4 -l -c", kernel::unlz4, kLz4Messages},
	{"lzo", "lzop -c", kernel::unlzo, kLzoMessages},
	{"xz", "xz -c", kernel::unxz, kXzMessages},
	{"xz-crc32", "xz --check=crc32 -c", kernel::unxz, kXzMessages},
	{"zstd", "zstd -q -c", kernel::unzstd, kZstdMessages},
	{"zstd-check", "zstd -q --check -19 -c", kernel::unzstd, kZstdMessages},
};

std::vector<Bytes> inputs()
{
	// The sizes and contents each aim at something: a single byte, a small text, a text longer
	// than one 256 KB lzop block, random bytes that don't compress and so tend to be stored, and a
	// megabyte of one letter that compresses to very long matches.
	return {text_like(1, 1), text_like(5000, 2), text_like(300000, 3), random_bytes(70000, 4), Bytes(1 << 20, 'a')};
}

TEST(Decompress, MethodTable)
{
	// The name starts as a non-null string so that the checks can see it being cleared when
	// nothing matches.
	const char *name = "x";
	// This is the first byte of the gzip magic, so a lookup that ignored the length would have to
	// read past the array to decide.
	const unsigned char one[] = {0x1f};
	EXPECT_EQ(kernel::decompress_method(one, 0, &name), nullptr);
	EXPECT_EQ(name, nullptr);
	name = "x";
	EXPECT_EQ(kernel::decompress_method(one, 1, &name), nullptr);
	EXPECT_EQ(name, nullptr);
	struct {
		unsigned char magic[2];
		const char *name;
		kernel::decompress_fn fn;
	} table[] = {
		{{0x1f, 0x8b}, "gzip", kernel::gunzip}, {{0x1f, 0x9e}, "gzip", kernel::gunzip},
		{{0x42, 0x5a}, "bzip2", kernel::bunzip2}, {{0x5d, 0x00}, "lzma", kernel::unlzma},
		{{0xfd, 0x37}, "xz", kernel::unxz}, {{0x89, 0x4c}, "lzo", kernel::unlzo},
		{{0x02, 0x21}, "lz4", kernel::unlz4}, {{0x28, 0xb5}, "zstd", kernel::unzstd},
		{{0x5d, 0x01}, nullptr, nullptr}, {{0x00, 0x00}, nullptr, nullptr}, {{0x1f, 0x00}, nullptr, nullptr},
	};
	// The name isn't reset between rows. The first row without a match follows zstd, so a lookup
	// that left the old name in place would be caught there.
	for (auto &t : table) {
		EXPECT_EQ(kernel::decompress_method(t.magic, 2, &name), t.fn);
		if (t.name) {
			EXPECT_STREQ(name, t.name);
		} else {
			EXPECT_EQ(name, nullptr);
		}
		// The name argument is optional; a caller that wants just the function passes null.
		EXPECT_EQ(kernel::decompress_method(t.magic, 2, nullptr), t.fn);
	}
}

// Every format, every calling mode, byte-exact; the position counts the
// whole image where the format defines it so.
TEST(Decompress, HostToolImagesDecodeInEveryMode)
{
	for (const format &f : kFormats) {
		for (const Bytes &in : inputs()) {
			Bytes image = run_tool(f.tool, in);
			ASSERT_FALSE(image.empty()) << f.tool;
			for (mode m : all_modes) {
				for (size_t chunk : {0u, 1000u}) {
					// The other modes don't depend on a fill size, so they run once with chunk 0.
					if (chunk && m != mode::fill_flush)
						continue;
					if (chunk && (f.fn == kernel::unlz4 || f.fn == kernel::unlzo))
						continue; // those read exact record sizes
					SCOPED_TRACE(std::string(f.name) + " " + mode_name(m) + " size " +
						     std::to_string(in.size()) + " chunk " + std::to_string(chunk));
					run_result r = run(f.fn, image, m, in.size(), chunk);
					// A failed decode stops the test here, before the output is compared.
					ASSERT_EQ(r.ret, 0) << last_error();
					EXPECT_TRUE(io.errors.empty()) << last_error();
					ASSERT_EQ(r.out.size(), in.size());
					// Comparing inside EXPECT_TRUE keeps a mismatch from printing up to a megabyte
					// of bytes.
					EXPECT_TRUE(r.out == in);
					// gzip counts within the current input buffer only.
					if (f.fn != kernel::gunzip || m == mode::memory || m == mode::input_flush)
						EXPECT_EQ(r.pos, (long)image.size());
				}
			}
		}
	}
}

TEST(Decompress, DamagedImagesFailCleanly)
{
	for (const format &f : kFormats) {
		SCOPED_TRACE(f.name);
		Bytes in = text_like(200000, 9);
		Bytes image = run_tool(f.tool, in);
		// gzip's trailer is not checked, lzop's checksums are skipped and
		// LZ4 legacy frames carry none: only some corruptions show there.
		bool detected = f.fn == kernel::unxz || std::string(f.name) == "zstd-check";
		// gzip in memory mode writes without bound: a corrupted length can
		// run past any buffer, which the convention leaves to the caller.
		check_damage(f.fn, image, in.size(), f.messages, detected, 77, f.fn != kernel::gunzip);
	}
}

// Neither an output buffer nor a flush callback: a failure, never a write
// through a null pointer.
TEST(Decompress, NoOutputAtAll)
{
	for (const format &f : kFormats) {
		Bytes image = run_tool(f.tool, text_like(5000, 15));
		reset_io(&image);
		// The arguments after the length are fill, flush, output, position and error callback. The
		// input is given directly, so what is lacking is a place for the output.
		EXPECT_EQ(f.fn(image.data(), (long)image.size(), nullptr, nullptr, nullptr, nullptr, error_cb), -1) << f.name;
		EXPECT_FALSE(io.errors.empty()) << f.name;
	}
}

// ---- gzip ----

Bytes gzip_header(uint8_t flags) { return {0x1f, 0x8b, 0x08, flags, 0, 0, 0, 0, 0, 3}; }

Bytes raw_deflate(const Bytes &in)
{
	z_stream s{};
	// Window bits of -15 ask zlib for a raw deflate stream with no header or trailer, so that
	// tests can put their own gzip header before it.
	EXPECT_EQ(deflateInit2(&s, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
	// deflateBound must come after the init, since it depends on the chosen settings. A buffer of
	// that size lets one deflate call with Z_FINISH complete, so no loop is needed.
	Bytes out(deflateBound(&s, in.size()));
	s.next_in = const_cast<Bytef *>(in.data());
	s.avail_in = in.size();
	s.next_out = out.data();
	s.avail_out = out.size();
	EXPECT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
	// The bound is an upper limit; the stream ends at total_out, and leftover bytes would be taken
	// for part of the image.
	out.resize(s.total_out);
	deflateEnd(&s);
	return out;
}

TEST(Gunzip, HeaderCases)
{
	Bytes in = text_like(10000, 5);
	Bytes body = raw_deflate(in);
	// A gzip trailer is eight bytes, the CRC32 and the length of the data. Zeros are wrong for
	// both here, so success shows that neither is compared.
	Bytes trailer(8, 0); // not checked

	// A file name that fits in the first chunk is skipped.
	Bytes named = gzip_header(0x08);
	for (char c : std::string("initrd.img"))
		named.push_back(c);
	named.push_back(0);
	named.insert(named.end(), body.begin(), body.end());
	named.insert(named.end(), trailer.begin(), trailer.end());
	run_result r = run(kernel::gunzip, named, mode::fill_flush, in.size());
	EXPECT_EQ(r.ret, 0) << last_error();
	EXPECT_EQ(r.out, in);
	// The position covers the 10 byte header, the 10 letters of the name and its terminator, the
	// deflate data and the 8 byte trailer.
	EXPECT_EQ(r.pos, (long)named.size());

	// A trailer cut short is not checked either, but the position never
	// counts bytes the image doesn't have.
	for (size_t cut : {1u, 5u, 8u}) {
		// Cutting 8 removes the whole trailer; 1 and 5 leave part of it. The position must stop at
		// the shortened end instead of adding a fixed 8.
		Bytes shortened(named.begin(), named.end() - cut);
		for (mode m : {mode::memory, mode::fill_flush}) {
			r = run(kernel::gunzip, shortened, m, in.size());
			EXPECT_EQ(r.ret, 0) << last_error();
			EXPECT_EQ(r.out, in);
			EXPECT_EQ(r.pos, (long)shortened.size()) << cut;
		}
	}

	// Its terminator beyond the first 16 KB chunk: header error.
	Bytes longname = gzip_header(0x08);
	// With 10 header bytes and 20000 letters, the terminator lies beyond the 16384 bytes of the
	// first chunk. Fill mode is needed here because memory mode has the whole image in view at
	// once.
	longname.insert(longname.end(), 20000, 'n');
	longname.push_back(0);
	longname.insert(longname.end(), body.begin(), body.end());
	r = run(kernel::gunzip, longname, mode::fill_flush, in.size());
	EXPECT_EQ(r.ret, -1);
	EXPECT_EQ(last_error(), "header error");

	// FEXTRA and FCOMMENT are not skipped: inflate sees their bytes.
	for (uint8_t flag : {0x04, 0x10}) {
		Bytes h = gzip_header(flag);
		// Both optional fields are well formed. For 0x04, the extra field, 6 and 0 are its
		// little-endian length, and six bytes follow. For 0x10, a comment, the text ends in a
		// zero.
		if (flag == 0x04)
			h.insert(h.end(), {6, 0, 'A', 'B', 2, 0, 1, 2});
		else
			h.insert(h.end(), {'h', 'i', 0});
		h.insert(h.end(), body.begin(), body.end());
		h.insert(h.end(), trailer.begin(), trailer.end());
		r = run(kernel::gunzip, h, mode::memory, in.size());
		EXPECT_EQ(r.ret, -1);
		EXPECT_EQ(last_error(), "uncompression error") << (int)flag;
	}

	// The second table magic reaches gunzip, which refuses it.
	Bytes other = gzip_header(0);
	other[1] = 0x9e;
	other.insert(other.end(), body.begin(), body.end());
	r = run(kernel::gunzip, other, mode::memory, in.size());
	EXPECT_EQ(r.ret, -1);
	EXPECT_EQ(last_error(), "Not a gzip file");
	// The header is refused before any input is counted.
	EXPECT_EQ(r.pos, 0);
	Bytes wrong_method = gzip_header(0);
	// Deflate is method 8, the one value accepted in this byte.
	wrong_method[2] = 7;
	wrong_method.insert(wrong_method.end(), body.begin(), body.end());
	EXPECT_EQ(run(kernel::gunzip, wrong_method, mode::memory, in.size()).ret, -1);
	EXPECT_EQ(last_error(), "Not a gzip file");
	// Five bytes are fewer than the fixed 10 byte header, though the magic and the method are
	// right.
	Bytes tiny = {0x1f, 0x8b, 0x08, 0, 0};
	EXPECT_EQ(run(kernel::gunzip, tiny, mode::memory, 0).ret, -1);
	EXPECT_EQ(last_error(), "Not a gzip file");
}

TEST(Gunzip, CallbackAndAllocationFailures)
{
	Bytes in = text_like(100000, 6);
	Bytes image = run_tool("gzip -c", in);
	reset_io(&image);
	// A flush that takes less than it is offered must end the run, since the missing output can't
	// be recovered.
	io.flush_short = 1;
	EXPECT_EQ(kernel::gunzip(image.data(), (long)image.size(), nullptr, flush_cb, nullptr, nullptr, error_cb), -1);
	EXPECT_EQ(last_error(), "write error");

	reset_io(&image);
	EXPECT_EQ(kernel::gunzip(image.data(), (long)image.size(), nullptr, nullptr, nullptr, nullptr, error_cb), -1);
	// With no output and no flush, gunzip reports the same text as for a failed output allocation,
	// so the message alone doesn't tell the two apart.
	EXPECT_EQ(last_error(), "Out of memory while allocating output buffer");

	reset_io(&image);
	// The first 100 bytes hold a valid header and the start of the data, so decoding gets under
	// way and then has to ask for more. gunzip accepts an input pointer together with a fill
	// callback, which unlz4 and unlzo refuse.
	Bytes head(image.begin(), image.begin() + 100);
	Bytes out(in.size());
	EXPECT_EQ(kernel::gunzip(head.data(), (long)head.size(), failing_fill, nullptr, out.data(), nullptr, error_cb), -1);
	EXPECT_EQ(last_error(), "read error");

	// The texts are in the order gunzip allocates. With n = 2, the output and input buffers are
	// granted and the z_stream fails. A change in that order has to be made here too.
	const char *expected[] = {"Out of memory while allocating output buffer",
				  "Out of memory while allocating input buffer", "Out of memory while allocating z_stream",
				  "Out of memory while allocating workspace"};
	int live = fakes::live_allocations();
	for (int n = 0; n < 4; n++) {
		reset_io(&image);
		fakes::fail_allocations_after(n);
		// Null input and output with both callbacks make gunzip allocate both buffers itself, so
		// each of the four steps is reached.
		EXPECT_EQ(kernel::gunzip(nullptr, 0, fill_cb, flush_cb, nullptr, nullptr, error_cb), -1);
		fakes::fail_allocations_after(-1);
		EXPECT_EQ(last_error(), expected[n]);
		// Whatever was granted before the failure must be released again, or the count stays above
		// live.
		EXPECT_EQ(fakes::live_allocations(), live) << "leak after failure " << n;
	}
}

TEST(Gunzip, InflateBlob)
{
	Bytes in = text_like(50000, 7);
	Bytes body = raw_deflate(in);
	Bytes out(in.size());
	// The input is raw deflate with no gzip header, and success returns the number of bytes
	// produced.
	EXPECT_EQ(kernel::zlib_inflate_blob(out.data(), out.size(), body.data(), body.size()), (int)in.size());
	EXPECT_EQ(out, in);
	// Room for one byte less than the data is an error, not a truncated success; so is a stream
	// cut in half.
	EXPECT_EQ(kernel::zlib_inflate_blob(out.data(), out.size() - 1, body.data(), body.size()), -EINVAL);
	EXPECT_EQ(kernel::zlib_inflate_blob(out.data(), out.size(), body.data(), body.size() / 2), -EINVAL);
	// The call allocates twice. Failing the first and then the second must both give -ENOMEM,
	// which callers can tell from the -EINVAL of bad data.
	fakes::fail_allocations_after(0);
	EXPECT_EQ(kernel::zlib_inflate_blob(out.data(), out.size(), body.data(), body.size()), -ENOMEM);
	fakes::fail_allocations_after(1);
	EXPECT_EQ(kernel::zlib_inflate_blob(out.data(), out.size(), body.data(), body.size()), -ENOMEM);
	fakes::fail_allocations_after(-1);
}

// ---- LZ4 ----

TEST(Unlz4, FramingCases)
{
	Bytes in = text_like(100000, 8);
	Bytes image = run_tool("lz4 -l -c", in);

	Bytes padded = image;
	// Seven zero bytes are one complete 4 byte size field and three bytes over, so both a zero
	// size and a leftover too short for a size must be tolerated.
	padded.insert(padded.end(), 7, 0);
	run_result r = run(kernel::unlz4, padded, mode::memory, in.size());
	EXPECT_EQ(r.ret, 0) << last_error();
	EXPECT_EQ(r.out, in);

	// Two frames back to back: the second magic is skipped.
	Bytes two = image;
	two.insert(two.end(), image.begin(), image.end());
	Bytes twice = in;
	twice.insert(twice.end(), in.begin(), in.end());
	// In the legacy frame the second magic stands where a block size is expected, so it has to be
	// recognised there.
	r = run(kernel::unlz4, two, mode::fill_flush, twice.size());
	EXPECT_EQ(r.ret, 0) << last_error();
	EXPECT_EQ(r.out, twice);

	// The last block still announces its full size, which now reaches past the end of the image.
	Bytes cut(image.begin(), image.end() - 10);
	r = run(kernel::unlz4, cut, mode::memory, in.size());
	EXPECT_EQ(r.ret, -1);
	EXPECT_EQ(last_error(), "data corrupted");

	// After the four magic bytes comes the little-endian size 0x00ffffff, almost 16 MB. Legacy
	// blocks hold 8 MB of data, and a compressed block may be just slightly larger than that.
	Bytes huge = {0x02, 0x21, 0x4c, 0x18, 0xff, 0xff, 0xff, 0x00};
	r = run(kernel::unlz4, huge, mode::fill_flush, 0);
	EXPECT_EQ(r.ret, -1);
	EXPECT_EQ(last_error(), "chunk length is longer than allocated");

	Bytes bad = image;
	bad[0] ^= 1;
	EXPECT_EQ(run(kernel::unlz4, bad, mode::memory, in.size()).ret, -1);
	EXPECT_EQ(last_error(), "invalid header");

	// A block that does not decode returns the library's negative value.
	Bytes junk = {0x02, 0x21, 0x4c, 0x18, 4, 0, 0, 0, 0xff, 0xff, 0xff, 0xff};
	r = run(kernel::unlz4, junk, mode::memory, 0);
	// The other failures in this test return -1, so callers should test for a negative value here.
	EXPECT_LT(r.ret, 0);
	EXPECT_EQ(last_error(), "Decoding failed");

	reset_io(&image);
	Bytes copy = image;
	// Input comes from a pointer or from fill, not from both. The calls that follow cover neither,
	// and then no way to deliver output.
	EXPECT_EQ(kernel::unlz4(copy.data(), (long)copy.size(), fill_cb, flush_cb, nullptr, nullptr, error_cb), -1);
	EXPECT_EQ(last_error(), "Both input pointer and fill function provided,");
	EXPECT_EQ(kernel::unlz4(nullptr, 0, nullptr, flush_cb, nullptr, nullptr, error_cb), -1);
	EXPECT_EQ(last_error(), "NULL input pointer and missing fill function");
	EXPECT_EQ(kernel::unlz4(copy.data(), (long)copy.size(), nullptr, nullptr, nullptr, nullptr, error_cb), -1);
	EXPECT_EQ(last_error(), "NULL output pointer and no flush function provided");
	io.flush_short = 1;
	EXPECT_EQ(kernel::unlz4(copy.data(), (long)copy.size(), nullptr, flush_cb, nullptr, nullptr, error_cb), -1);
}

// ---- lzop ----

void put_be16(Bytes &b, unsigned v) { b.insert(b.end(), {(uint8_t)(v >> 8), (uint8_t)v}); }
// lzop stores its numbers with the high byte first, unlike the little-endian sizes of LZ4.
void put_be32(Bytes &b, uint32_t v) { b.insert(b.end(), {(uint8_t)(v >> 24), (uint8_t)(v >> 16), (uint8_t)(v >> 8), (uint8_t)v}); }

// An lzop container with adler32 checksums of the uncompressed data; block
// contents come from our compressor or are stored.
Bytes lzop_file(const Bytes &in, unsigned version, bool filter, size_t name_len, bool store)
{
	Bytes h = {0x89, 0x4c, 0x5a, 0x4f, 0x00, 0x0d, 0x0a, 0x1a, 0x0a};
	// The header checksum leaves out the nine magic bytes, so the place where it begins is noted.
	size_t start = h.size();
	put_be16(h, version);
	put_be16(h, 0x2080); // library version
	put_be16(h, 0x0940); // version needed
	h.push_back(1);      // method LZO1X-1
	if (version >= 0x0940)
		h.push_back(5); // level
	// Bit 0x1 announces an adler32 of the uncompressed data in each block, which is why the loop
	// below writes one. Bit 0x800 announces the filter word that follows; setting it without that
	// word would shift the fields after it.
	put_be32(h, 0x1 | (filter ? 0x800 : 0)); // adler32 of the data
	if (filter)
		put_be32(h, 0);
	put_be32(h, 0x81a4); // mode
	put_be32(h, 0);      // mtime
	if (version >= 0x0940)
		put_be32(h, 0);
	// The length is a single byte, so a name can have at most 255 letters.
	h.push_back((uint8_t)name_len);
	for (size_t i = 0; i < name_len; i++)
		h.push_back('a' + i % 26);
	// The sum is taken before it is appended, so it doesn't cover itself. An adler32 starts from
	// 1, not 0.
	put_be32(h, adler32(1, h.data() + start, h.size() - start));
	std::vector<unsigned char> wrk(LZO1X_1_MEM_COMPRESS);
	for (size_t pos = 0; pos < in.size(); pos += 256 * 1024) {
		size_t n = std::min<size_t>(256 * 1024, in.size() - pos);
		// Incompressible data grows under LZO, so the buffer is sized for the worst case and not
		// for n.
		Bytes c(lzo1x_worst_compress(n));
		size_t clen = c.size();
		EXPECT_EQ(kernel::lzo1x_1_compress(in.data() + pos, n, c.data(), &clen, wrk.data()), 0);
		c.resize(clen);
		// Equal lengths are what mark a stored block, so data that didn't shrink is replaced by
		// the original bytes. Keeping a longer result would produce a block that unlzo refuses as
		// corrupted.
		if (store || clen >= n)
			c.assign(in.begin() + pos, in.begin() + pos + n);
		// Each block starts with its uncompressed length, its stored length and the checksum, 12
		// bytes in all.
		put_be32(h, n);
		put_be32(h, c.size());
		put_be32(h, adler32(1, in.data() + pos, n));
		h.insert(h.end(), c.begin(), c.end());
	}
	// A zero uncompressed length ends the file. Empty input makes no blocks, so it gives the
	// header and this word alone.
	put_be32(h, 0);
	return h;
}

TEST(Unlzo, InteroperatesWithLzopBothWays)
{
	for (const Bytes &in : inputs()) {
		// lzop's compressor, our decompressor: covered in every mode above.
		// Our compressor, lzop's decompressor (it checks the checksums).
		Bytes ours = lzop_file(in, 0x1030, false, 5, false);
		bool ok;
		Bytes back = run_tool("lzop -d -c", ours, &ok);
		EXPECT_TRUE(ok);
		EXPECT_EQ(back, in);
		run_result r = run(kernel::unlzo, ours, mode::fill_flush, in.size());
		EXPECT_EQ(r.ret, 0) << last_error();
		EXPECT_EQ(r.out, in);
		// The closing zero word counts as consumed.
		EXPECT_EQ(r.pos, (long)ours.size());
	}
}

TEST(Unlzo, HeaderAndBlockCases)
{
	Bytes in = text_like(300000, 10);
	// Version 0x0940 with a filter word and a 255-byte name parses.
	Bytes big = lzop_file(in, 0x0940, true, 255, false);
	// The optional fields and the long name change where the first block starts, so each way of
	// feeding input has to find it again.
	for (mode m : all_modes) {
		run_result r = run(kernel::unlzo, big, m, in.size());
		EXPECT_EQ(r.ret, 0) << last_error() << " " << mode_name(m);
		EXPECT_EQ(r.out, in);
	}
	bool ok;
	EXPECT_EQ(run_tool("lzop -d -c", big, &ok), in);

	Bytes stored = lzop_file(in, 0x1030, false, 3, true);
	run_result r = run(kernel::unlzo, stored, mode::memory, in.size());
	EXPECT_EQ(r.ret, 0) << last_error();
	EXPECT_EQ(r.out, in);

	Bytes small = lzop_file(Bytes(), 0x1030, false, 0, false);
	// With no name the header is 38 bytes long, so 32 ends inside it, before the name length.
	Bytes short_header(small.begin(), small.begin() + 32);
	EXPECT_EQ(run(kernel::unlzo, short_header, mode::memory, 0).ret, -1);
	EXPECT_EQ(last_error(), "invalid header");

	// Compressed length above the uncompressed length.
	Bytes t = lzop_file(text_like(1000, 11), 0x1030, false, 0, false);
	// This adds up to 38, where the first block begins: the uncompressed length is at 38 to 41 and
	// the compressed length at 42 to 45. The terms are the magic, three versions with the method,
	// the level, flags, mode, two time words, the name length and the checksum. They hold for an
	// empty name and no filter word.
	size_t hdr = 9 + 7 + 1 + 4 + 4 + 4 + 4 + 1 + 4; // version 0x1030: level and high mtime present
	uint32_t dst = (t[hdr] << 24) | (t[hdr + 1] << 16) | (t[hdr + 2] << 8) | t[hdr + 3];
	Bytes bigger = t;
	// The stored length becomes 1001 for 1000 bytes of data, the smallest value that is too large.
	bigger[hdr + 4] = (uint8_t)((dst + 1) >> 24);
	bigger[hdr + 5] = (uint8_t)((dst + 1) >> 16);
	bigger[hdr + 6] = (uint8_t)((dst + 1) >> 8);
	bigger[hdr + 7] = (uint8_t)(dst + 1);
	EXPECT_EQ(run(kernel::unlzo, bigger, mode::memory, 1000).ret, -1);
	EXPECT_EQ(last_error(), "file corrupted");
	Bytes oversized = t;
	// The length becomes 0x00040001, which is 262145, one above the 262144 allowed. This must be
	// refused before anything is written to the output buffer.
	oversized[hdr] = 0x00;
	oversized[hdr + 1] = 0x04; // 0x0004xxxx > 256 KB
	oversized[hdr + 2] = 0x00;
	oversized[hdr + 3] = 0x01;
	EXPECT_EQ(run(kernel::unlzo, oversized, mode::memory, 1000).ret, -1);
	EXPECT_EQ(last_error(), "dest len longer than block size");

	reset_io(&big);
	io.flush_short = 1;
	Bytes copy = big;
	EXPECT_EQ(kernel::unlzo(copy.data(), (long)copy.size(), nullptr, flush_cb, nullptr, nullptr, error_cb), -1);
	EXPECT_EQ(kernel::unlzo(copy.data(), (long)copy.size(), fill_cb, flush_cb, nullptr, nullptr, error_cb), -1);
	EXPECT_EQ(last_error(), "Both input pointer and fill function provided, don't know what to do");
}

// ---- XZ ----

void set_le32(Bytes &b, size_t at, uint32_t v)
{
	// XZ stores its CRC32 fields with the low byte first.
	for (int i = 0; i < 4; i++)
		b[at + i] = (uint8_t)(v >> (8 * i));
}

TEST(Unxz, ResultMessages)
{
	Bytes in = text_like(20000, 12);
	Bytes image = run_tool("xz --check=crc32 -c", in);

	reset_io(&image);
	io.flush_short = 1;
	Bytes copy = image;
	EXPECT_EQ(kernel::unxz(copy.data(), (long)copy.size(), nullptr, flush_cb, nullptr, nullptr, error_cb), -1);
	// XZ has no text of its own for a failed write, so a short flush is reported as corrupt data.
	EXPECT_EQ(last_error(), "XZ-compressed data is corrupt");

	Bytes magic = image;
	magic[1] ^= 0xff;
	EXPECT_EQ(run(kernel::unxz, magic, mode::memory, in.size()).ret, -1);
	EXPECT_EQ(last_error(), "Input is not in the XZ format (wrong magic bytes)");

	// An unknown filter in the block header (its CRC32 fixed up).
	Bytes filter = image;
	// The stream header takes 12 bytes, and the block header follows. Its first byte holds the
	// size in units of four, less one: a value of 2 means (2 + 1) * 4 = 12 bytes.
	size_t bh = 12, bh_size = (filter[bh] + 1) * 4;
	// The filter id sits at offset 2 just when the block flags announce no optional sizes, so the
	// test stops if the tool wrote another layout.
	ASSERT_EQ(filter[bh + 2], 0x21) << "LZMA2 filter id expected";
	filter[bh + 2] = 0x30;
	// The last four bytes of the block header are its CRC32. Left stale, they would make the
	// decoder report corruption before it looks at the filter.
	set_le32(filter, bh + bh_size - 4, crc32(0, filter.data() + bh, bh_size - 4));
	for (mode m : all_modes) {
		EXPECT_EQ(run(kernel::unxz, filter, m, in.size()).ret, -1);
		EXPECT_EQ(last_error(), "Input was encoded with settings that are not supported by this XZ decoder");
	}

	// A reserved check type in the stream flags: reported as a decoder bug.
	Bytes check = image;
	check[7] = 0x05;
	// The stream header's CRC32 covers the two flag bytes at 6 and 7 and is stored at 8.
	set_le32(check, 8, crc32(0, check.data() + 6, 2));
	EXPECT_EQ(run(kernel::unxz, check, mode::memory, in.size()).ret, -1);
	EXPECT_EQ(last_error(), "Bug in the XZ decompressor");

	Bytes out(in.size());
	// Twenty bytes are the stream header and the start of the block header, so the decoder must
	// ask for more, and a failing fill ends as corrupt data.
	EXPECT_EQ(kernel::unxz(image.data(), 20, failing_fill, nullptr, out.data(), nullptr, error_cb), -1);
	EXPECT_EQ(last_error(), "XZ-compressed data is corrupt");

	int live = fakes::live_allocations();
	// Three allocations can fail here, and they share one message, so the leak check is what shows
	// that each step cleans up.
	for (int n = 0; n < 3; n++) {
		reset_io(&image);
		fakes::fail_allocations_after(n);
		EXPECT_EQ(kernel::unxz(nullptr, 0, fill_cb, flush_cb, nullptr, nullptr, error_cb), -1);
		fakes::fail_allocations_after(-1);
		EXPECT_EQ(last_error(), "XZ decompressor ran out of memory") << n;
		EXPECT_EQ(fakes::live_allocations(), live);
	}
}

// The decoder allocates from inside lzma_code, with the VFP unit claimed,
// where nothing may sleep: the dictionary must come from memory allocated
// outside. Both calls are linked wrapped in this program to see that.
int in_decoder;
// The first counts allocations made while lzma_code is running, the second counts them wherever
// they happen. The test needs both: zero inside means little unless some occurred outside.
int vmallocs_in_decoder, vmallocs;

} // namespace

// With the linker's wrap option, calls to lzma_code arrive at the __wrap_ function, and the
// __real_ name reaches the library. These need C linkage and external names, so they stand outside
// the unnamed namespace.
extern "C" lzma_ret __real_lzma_code(lzma_stream *strm, lzma_action action);
extern "C" lzma_ret __wrap_lzma_code(lzma_stream *strm, lzma_action action)
{
	in_decoder++;
	// The result is kept so that the marker is taken down after the decoder returns.
	lzma_ret ret = __real_lzma_code(strm, action);
	in_decoder--;
	return ret;
}
extern "C" void *__real__ZN6kernel14vmalloc_noprofEm(unsigned long size);
// The name carries the mangled form of kernel::vmalloc_noprof(unsigned long). Changing that
// function's name, namespace or parameter type changes the symbol, and this declaration and the
// linker option must follow.
extern "C" void *__wrap__ZN6kernel14vmalloc_noprofEm(unsigned long size)
{
	vmallocs++;
	if (in_decoder)
		vmallocs_in_decoder++;
	return __real__ZN6kernel14vmalloc_noprofEm(size);
}

namespace {

TEST(Unxz, DictionaryIsAllocatedOutsideTheDecoder)
{
	Bytes in = text_like(300000, 13);
	// needs_pool says whether a vmalloc is expected at all. A 4 KiB dictionary gets by without
	// one, while the last case splits 300000 bytes into three blocks, each of which sets up its
	// dictionary.
	const struct {
		const char *tool;
		bool needs_pool;
	} cases[] = {
		{"xz --lzma2=dict=4KiB -c", false},
		{"xz -c", true},                     // 8 MiB dictionary
		{"xz --lzma2=dict=64MiB -c", true},
		{"xz --block-size=100000 -c", true}, // the dictionary again for each block
	};
	for (const auto &c : cases) {
		Bytes image = run_tool(c.tool, in);
		for (mode m : all_modes) {
			// The counters are cleared for each run, as earlier decoding in the same program also
			// adds to them.
			vmallocs = vmallocs_in_decoder = 0;
			auto r = run(kernel::unxz, image, m, in.size());
			EXPECT_EQ(r.ret, 0) << c.tool;
			EXPECT_EQ(r.out, in) << c.tool;
			EXPECT_EQ(vmallocs_in_decoder, 0) << c.tool;
			// This also fails if the wrapping stops catching calls, since the count would then
			// stay 0 where a pool is needed.
			EXPECT_EQ(vmallocs > 0, c.needs_pool) << c.tool;
		}
	}
}

// ---- zstd ----

TEST(Unzstd, FramesAndWindows)
{
	Bytes a = text_like(30000, 13), b = text_like(20000, 14);
	Bytes fa = run_tool("zstd -q -c", a), fb = run_tool("zstd -q -c", b);
	Bytes both = fa;
	both.insert(both.end(), fb.begin(), fb.end());
	// Memory mode decodes one frame and stops, so the output is a alone and the position points at
	// the start of the second frame.
	run_result r = run(kernel::unzstd, both, mode::memory, a.size());
	EXPECT_EQ(r.ret, 0) << last_error();
	EXPECT_EQ(r.out, a);
	EXPECT_EQ(r.pos, (long)fa.size());

	// A 2 GiB window (descriptor exponent 21) in streaming mode.
	Bytes wide = {0x28, 0xb5, 0x2f, 0xfd, 0x00, 21 << 3, 0x01, 0x00, 0x00};
	// The window is 2 to the power of 10 plus the exponent, 2^31 for 21. The last three bytes are
	// an empty final block, so the frame is otherwise complete and the window is what gets it
	// refused.
	r = run(kernel::unzstd, wide, mode::input_flush, 0);
	EXPECT_EQ(r.ret, -1);
	EXPECT_EQ(last_error(), "ZSTD-compressed data has too large a window size");
	// Three bytes don't even complete the four byte magic.
	Bytes partial(fa.begin(), fa.begin() + 3);
	EXPECT_EQ(run(kernel::unzstd, partial, mode::input_flush, 0).ret, -1);
	EXPECT_EQ(last_error(), "ZSTD-compressed data has an incomplete frame header");

	// These are the magic bytes in reverse order, as a mix-up of byte order would produce them.
	Bytes junk = {0xfd, 0x2f, 0xb5, 0x28, 1, 2, 3, 4, 5, 6};
	for (mode m : all_modes) {
		EXPECT_EQ(run(kernel::unzstd, junk, m, 0).ret, -1);
		EXPECT_EQ(last_error(), "Input is not in the ZSTD format (wrong magic bytes)") << mode_name(m);
	}

	reset_io(&fa);
	io.flush_short = 1;
	Bytes copy = fa;
	EXPECT_EQ(kernel::unzstd(copy.data(), (long)copy.size(), nullptr, flush_cb, nullptr, nullptr, error_cb), -1);
	// Unlike XZ, zstd has its own text for a failed flush.
	EXPECT_EQ(last_error(), "Failed to flush()");

	// Input that ends inside a frame while fill keeps answering 0.
	Bytes cut(fa.begin(), fa.end() - 5);
	r = run(kernel::unzstd, cut, mode::fill_flush, a.size());
	// The decoder must notice that no more input is coming; treating an empty fill as a reason to
	// try again would loop without end.
	EXPECT_EQ(r.ret, -1);
	EXPECT_EQ(last_error(), "ZSTD-compressed data is truncated");
}

} // namespace
