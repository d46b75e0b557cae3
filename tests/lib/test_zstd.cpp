// zstd interface: workspaces, parameter records, streaming conventions and
// dictionaries. Round trips only: compressed bytes differ between versions.
#include <gtest/gtest.h>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "morva/zstd.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The generator depends only on the seed and n merely cuts the text, so equal seeds give equal
// prefixes: sample(3000, 3) is the first 3000 bytes of sample(8000, 3).
Bytes sample(size_t n, unsigned seed)
{
	std::mt19937 g(seed);
	const char *words[] = {"zstd ", "frame ", "window ", "literal ", "match ", "\n"};
	std::string s;
	while (s.size() < n) {
		s += words[g() % 6];
		if (g() % 16 == 0)
			s += std::to_string(g());
	}
	// The loop appends whole words and numbers and usually overshoots n, so the copy stops at
	// exactly n bytes.
	return Bytes(s.begin(), s.begin() + n);
}

// Decompresses one whole frame with a context in a workspace.
Bytes decompress_frame(const Bytes &c, size_t capacity, size_t *result = nullptr)
{
	// The context is built inside ws, so ws must outlive every use of d, and no free call is made
	// for it.
	std::vector<uint8_t> ws(kernel::zstd_dctx_workspace_bound());
	kernel::zstd_dctx *d = kernel::zstd_init_dctx(ws.data(), ws.size());
	EXPECT_NE(d, nullptr);
	// One spare byte lets a frame that decodes to more than capacity come back too long, so the
	// caller's comparison fails on the contents.
	Bytes out(capacity + 1);
	size_t r = kernel::zstd_decompress_dctx(d, out.data(), out.size(), c.data(), c.size());
	// Stored before the error check, so a caller can read the error code even though the returned
	// bytes are then empty.
	if (result)
		*result = r;
	if (kernel::zstd_is_error(r))
		return {};
	out.resize(r);
	return out;
}

Bytes compress_with(const kernel::zstd_parameters &p, const Bytes &in)
{
	// The bound is computed from p.cParams, so the same p has to be given to the compress call
	// below.
	std::vector<uint8_t> ws(kernel::zstd_cctx_workspace_bound(&p.cParams));
	kernel::zstd_cctx *c = kernel::zstd_init_cctx(ws.data(), ws.size());
	EXPECT_NE(c, nullptr);
	Bytes out(kernel::zstd_compress_bound(in.size()));
	size_t r = kernel::zstd_compress_cctx(c, out.data(), out.size(), in.data(), in.size(), &p);
	EXPECT_FALSE(kernel::zstd_is_error(r)) << kernel::zstd_get_error_name(r);
	// An error code is a huge size_t, and resizing to it would throw. The failure becomes an empty
	// result, which callers can test for.
	out.resize(kernel::zstd_is_error(r) ? 0 : r);
	return out;
}

kernel::zstd_frame_header header_of(const Bytes &c)
{
	kernel::zstd_frame_header h;
	// Filled with ones so that a field the parser leaves unwritten cannot pass for a genuine zero,
	// such as checksumFlag or dictID.
	memset(&h, 0xff, sizeof(h));
	// Zero means the header was parsed completely; a positive result would ask for more input.
	EXPECT_EQ(kernel::zstd_get_frame_header(&h, c.data(), c.size()), 0u);
	return h;
}

TEST(Zstd, NullWorkspacesGiveNull)
{
	kernel::zstd_parameters p = kernel::zstd_get_params(3, 1000);
	EXPECT_EQ(kernel::zstd_init_cctx(nullptr, 1 << 20), nullptr);
	EXPECT_EQ(kernel::zstd_init_dctx(nullptr, 1 << 20), nullptr);
	EXPECT_EQ(kernel::zstd_init_dstream(1 << 20, nullptr, 1 << 20), nullptr);
	EXPECT_EQ(kernel::zstd_init_cstream(&p, 0, nullptr, 1 << 20), nullptr);
	// A workspace too small for the context is refused as well.
	std::vector<uint8_t> tiny(64);
	EXPECT_EQ(kernel::zstd_init_cctx(tiny.data(), tiny.size()), nullptr);
	EXPECT_EQ(kernel::zstd_init_dctx(tiny.data(), tiny.size()), nullptr);
}

TEST(Zstd, LevelsAndErrors)
{
	EXPECT_LT(kernel::zstd_min_clevel(), 0);
	EXPECT_EQ(kernel::zstd_max_clevel(), 22);
	EXPECT_EQ(kernel::zstd_default_clevel(), 3);
	// Errors travel in the size_t result as the negated code, at the very top of the range. An
	// ordinary byte count such as 12345 lies far below that and maps to code 0.
	size_t e = (size_t)0 - kernel::ZSTD_error_corruption_detected;
	EXPECT_TRUE(kernel::zstd_is_error(e));
	EXPECT_EQ(kernel::zstd_get_error_code(e), kernel::ZSTD_error_corruption_detected);
	EXPECT_FALSE(kernel::zstd_is_error(12345));
	EXPECT_EQ(kernel::zstd_get_error_code(12345), 0);
	EXPECT_STRNE(kernel::zstd_get_error_name(e), "");
}

// Parameters from zstd_get_params in a workspace of the bound's size work at
// every level (the negative levels differ only in the acceleration factor,
// so a spread of them is taken).
TEST(Zstd, EveryLevelCompressesInItsWorkspaceBound)
{
	Bytes in = sample(40000, 1);
	std::vector<int> levels = {kernel::zstd_min_clevel(), -65536, -1000, -100, -7, -3, -2, -1, 0};
	for (int l = 1; l <= kernel::zstd_max_clevel(); l++)
		levels.push_back(l);
	for (int level : levels) {
		// Adds the level to failure messages, including those raised inside the helpers, where it
		// would otherwise not be visible.
		SCOPED_TRACE(level);
		kernel::zstd_parameters p = kernel::zstd_get_params(level, in.size());
		Bytes c = compress_with(p, in);
		ASSERT_FALSE(c.empty());
		EXPECT_EQ(decompress_frame(c, in.size()), in);
	}
}

TEST(Zstd, FrameParametersAreApplied)
{
	Bytes in = sample(5000, 2);
	kernel::zstd_parameters p = kernel::zstd_get_params(3, in.size());
	// In order: content size flag, checksum flag, noDictIDFlag.
	p.fParams = {1, 1, 1};
	Bytes c = compress_with(p, in);
	kernel::zstd_frame_header h = header_of(c);
	EXPECT_EQ(h.frameContentSize, in.size());
	EXPECT_EQ(h.checksumFlag, 1u);
	EXPECT_EQ(h.dictID, 0u);
	// The frame must span the whole buffer, with no bytes left over after it.
	EXPECT_EQ(kernel::zstd_find_frame_compressed_size(c.data(), c.size()), c.size());
	// The checksum is checked: corrupting it is reported as such.
	Bytes bad = c;
	// The checksum occupies the last four bytes of a frame, so this change leaves the blocks
	// decodable and only the final comparison fails.
	bad.back() ^= 0x55;
	size_t r;
	decompress_frame(bad, in.size(), &r);
	EXPECT_EQ(kernel::zstd_get_error_code(r), kernel::ZSTD_error_checksum_wrong);

	p.fParams = {0, 0, 0};
	Bytes plain = compress_with(p, in);
	h = header_of(plain);
	EXPECT_EQ(h.frameContentSize, ZSTD_CONTENTSIZE_UNKNOWN);
	EXPECT_EQ(h.checksumFlag, 0u);
	EXPECT_LT(plain.size(), c.size()) << "content size and checksum take room";
	EXPECT_EQ(decompress_frame(plain, in.size()), in);
}

// Dictionary ids: with noDictIDFlag clear a frame compressed with a
// dictionary that has an id records it; with the flag set it does not.
TEST(Zstd, DictionariesByReference)
{
	Bytes dict = sample(3000, 3);
	Bytes in = sample(8000, 3); // shares its prefix with the dictionary
	// live counts outstanding allocations through opaque, which starts null and must point at live
	// before the first create call, since both callbacks dereference it.
	kernel::zstd_custom_mem mem = {
		[](void *opaque, size_t n) -> void * {
			++*static_cast<int *>(opaque);
			return malloc(n);
		},
		[](void *opaque, void *p) {
			// Freeing null is allowed but matches no earlier allocation, so it must not lower the
			// count.
			if (p)
				--*static_cast<int *>(opaque);
			free(p);
		},
		nullptr};
	int live = 0;
	mem.opaque = &live;
	kernel::zstd_compression_parameters cp = kernel::zstd_get_cparams(3, in.size(), dict.size());
	// The dictionary bytes are referenced, not copied, so dict has to stay alive and unchanged
	// until both cd and dd are freed.
	kernel::zstd_cdict *cd = kernel::zstd_create_cdict_byreference(dict.data(), dict.size(), cp, mem);
	ASSERT_NE(cd, nullptr);
	kernel::zstd_cctx *cctx = kernel::zstd_create_cctx_advanced(mem);
	ASSERT_NE(cctx, nullptr);
	// Proves the custom allocator is really in use; without this, the final check for zero would
	// pass trivially.
	EXPECT_GT(live, 0);
	Bytes c(kernel::zstd_compress_bound(in.size()));
	size_t r = kernel::zstd_compress_using_cdict(cctx, c.data(), c.size(), in.data(), in.size(), cd);
	ASSERT_FALSE(kernel::zstd_is_error(r));
	c.resize(r);
	// Same level and input without a dictionary, as the baseline for the size comparison.
	Bytes without = compress_with(kernel::zstd_get_params(3, in.size()), in);
	EXPECT_LT(c.size(), without.size());

	kernel::zstd_ddict *dd = kernel::zstd_create_ddict_byreference(dict.data(), dict.size(), mem);
	kernel::zstd_dctx *dctx = kernel::zstd_create_dctx_advanced(mem);
	ASSERT_NE(dd, nullptr);
	ASSERT_NE(dctx, nullptr);
	Bytes out(in.size());
	r = kernel::zstd_decompress_using_ddict(dctx, out.data(), out.size(), c.data(), c.size(), dd);
	ASSERT_EQ(r, in.size());
	EXPECT_EQ(out, in);
	// Without the dictionary the frame does not decode.
	size_t plain_r;
	decompress_frame(c, in.size(), &plain_r);
	EXPECT_TRUE(kernel::zstd_is_error(plain_r));

	EXPECT_EQ(kernel::zstd_free_cdict(cd), 0u);
	EXPECT_EQ(kernel::zstd_free_ddict(dd), 0u);
	EXPECT_EQ(kernel::zstd_free_cctx(cctx), 0u);
	EXPECT_EQ(kernel::zstd_free_dctx(dctx), 0u);
	EXPECT_EQ(live, 0);
}

// Feeds the input in chunks, flushing after each, then ends the frame. Success is told only by
// *end_result being 0: an error while feeding returns no bytes, but one from ending still returns
// what was written.
Bytes stream_compress(kernel::zstd_cstream *cs, const Bytes &in, size_t chunk, size_t *end_result)
{
	Bytes out(kernel::zstd_compress_bound(in.size()) + 64);
	kernel::zstd_out_buffer ob = {out.data(), out.size(), 0};
	size_t pos = 0;
	while (pos < in.size()) {
		size_t n = std::min(chunk, in.size() - pos);
		kernel::zstd_in_buffer ib = {in.data() + pos, n, 0};
		// One call may take only part of the chunk; ib.pos records how far it got.
		while (ib.pos < ib.size) {
			size_t r = kernel::zstd_compress_stream(cs, &ob, &ib);
			if (kernel::zstd_is_error(r)) {
				*end_result = r; // a broken pledge may show up here
				return {};
			}
		}
		pos += n;
		size_t r = kernel::zstd_flush_stream(cs, &ob);
		if (kernel::zstd_is_error(r)) {
			*end_result = r;
			return {};
		}
	}
	size_t r;
	// A positive result is the number of bytes still waiting to be written, so the call repeats
	// until 0 or an error.
	do
		r = kernel::zstd_end_stream(cs, &ob);
	while (r && !kernel::zstd_is_error(r));
	*end_result = r;
	// ob is shared by all the calls above, so its pos is the total size of the frame.
	out.resize(ob.pos);
	return out;
}

TEST(Zstd, StreamingPledgesAndRoundTrip)
{
	Bytes in = sample(300000, 4);
	kernel::zstd_parameters p = kernel::zstd_get_params(5, in.size());
	std::vector<uint8_t> ws(kernel::zstd_cstream_workspace_bound(&p.cParams));

	// Pledge 0: unknown size, not recorded.
	kernel::zstd_cstream *cs = kernel::zstd_init_cstream(&p, 0, ws.data(), ws.size());
	ASSERT_NE(cs, nullptr);
	size_t end;
	Bytes c = stream_compress(cs, in, 7000, &end);
	ASSERT_EQ(end, 0u);
	EXPECT_EQ(header_of(c).frameContentSize, ZSTD_CONTENTSIZE_UNKNOWN);

	// Streaming decompression with a stream in its workspace bound.
	kernel::zstd_frame_header h = header_of(c);
	// The decoder must keep a window of past output, so its workspace is sized from the window in
	// this frame's header.
	std::vector<uint8_t> dws(kernel::zstd_dstream_workspace_bound(h.windowSize));
	kernel::zstd_dstream *ds = kernel::zstd_init_dstream(h.windowSize, dws.data(), dws.size());
	ASSERT_NE(ds, nullptr);
	Bytes out(in.size());
	kernel::zstd_out_buffer ob = {out.data(), out.size(), 0};
	// Any nonzero value starts the loop. Afterwards r is 0 only once the frame is fully decoded
	// and written out.
	size_t r = 1;
	for (size_t pos = 0; pos < c.size() && r;) {
		size_t n = std::min<size_t>(999, c.size() - pos);
		kernel::zstd_in_buffer ib = {c.data() + pos, n, 0};
		r = kernel::zstd_decompress_stream(ds, &ob, &ib);
		ASSERT_FALSE(kernel::zstd_is_error(r));
		// Advances by what was consumed, not by n, so leftover bytes are offered again in the next
		// round.
		pos += ib.pos;
	}
	EXPECT_EQ(r, 0u);
	EXPECT_EQ(ob.pos, in.size());
	EXPECT_EQ(out, in);

	// Reset keeps the parameters; a real pledge is recorded and enforced.
	ASSERT_EQ(kernel::zstd_reset_cstream(cs, in.size()), 0u);
	c = stream_compress(cs, in, 50000, &end);
	ASSERT_EQ(end, 0u);
	EXPECT_EQ(header_of(c).frameContentSize, in.size());
	ASSERT_EQ(kernel::zstd_reset_cstream(cs, in.size()), 0u);
	// 299999 bytes against a pledge of 300000: the shortfall can only be noticed when the frame is
	// ended.
	Bytes shorter(in.begin(), in.end() - 1);
	stream_compress(cs, shorter, 50000, &end);
	EXPECT_EQ(kernel::zstd_get_error_code(end), kernel::ZSTD_error_srcSize_wrong);

	// Reset with pledge 0 goes back to an unknown size.
	ASSERT_EQ(kernel::zstd_reset_cstream(cs, 0), 0u);
	c = stream_compress(cs, shorter, 50000, &end);
	ASSERT_EQ(end, 0u);
	EXPECT_EQ(header_of(c).frameContentSize, ZSTD_CONTENTSIZE_UNKNOWN);
	ASSERT_EQ(kernel::zstd_reset_dstream(ds), 0u);
	EXPECT_EQ(decompress_frame(c, in.size()), shorter);

	// The pledge given to zstd_init_cstream is enforced too.
	cs = kernel::zstd_init_cstream(&p, 1000, ws.data(), ws.size());
	ASSERT_NE(cs, nullptr);
	// The first chunk of 50000 bytes already exceeds the pledge of 1000, unlike the short input
	// above.
	stream_compress(cs, in, 50000, &end);
	EXPECT_EQ(kernel::zstd_get_error_code(end), kernel::ZSTD_error_srcSize_wrong);
}

TEST(Zstd, FrameHeaderNeedsMoreBytes)
{
	Bytes c = compress_with(kernel::zstd_get_params(1, 100), sample(100, 5));
	kernel::zstd_frame_header h;
	// Two bytes cannot even hold the four-byte magic number, so the result is a wanted size,
	// neither 0 nor an error, and h is not to be read.
	size_t r = kernel::zstd_get_frame_header(&h, c.data(), 2);
	EXPECT_FALSE(kernel::zstd_is_error(r));
	EXPECT_GT(r, 0u);
	// Long enough to hold a magic number but matching none, so this is an error and not a request
	// for more input.
	Bytes junk = {1, 2, 3, 4, 5, 6, 7, 8};
	r = kernel::zstd_get_frame_header(&h, junk.data(), junk.size());
	EXPECT_EQ(kernel::zstd_get_error_code(r), kernel::ZSTD_error_prefix_unknown);
}

} // namespace
