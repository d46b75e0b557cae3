// Shared fixtures of the boot-image decompressor tests: host tools to make
// images, and fill/flush/error callbacks that record what they see.
#pragma once
#include <gtest/gtest.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

#include "morva/decompress/generic.h"

namespace dtest {

using Bytes = std::vector<uint8_t>;

// A file that cannot be opened and an empty file both give an empty vector, so callers cannot tell
// the two apart here.
inline Bytes read_file(const std::string &path)
{
	Bytes b;
	FILE *f = fopen(path.c_str(), "rb");
	if (!f)
		return b;
	uint8_t buf[65536];
	size_t n;
	while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
		b.insert(b.end(), buf, buf + n);
	fclose(f);
	return b;
}

inline void write_file(const std::string &path, const Bytes &b)
{
	FILE *f = fopen(path.c_str(), "wb");
	// gtest's ASSERT macros need a function returning void. A failure leaves only this function,
	// and the calling test goes on.
	ASSERT_NE(f, nullptr);
	if (!b.empty())
		ASSERT_EQ(fwrite(b.data(), 1, b.size(), f), b.size());
	fclose(f);
}

inline std::string temp_path(const char *tag)
{
	// The counter gives each call a new name and the process id keeps parallel test processes
	// apart, as in "/tmp/morva-dtest-812-0.in" for tag ".in".
	static int n;
	return std::string("/tmp/morva-dtest-") + std::to_string(getpid()) + "-" + std::to_string(n++) + tag;
}

inline bool have_tool(const char *tool)
{
	return system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// Runs "command < in > out" on the data; empty when the tool failed.
inline Bytes run_tool(const std::string &command, const Bytes &in, bool *ok = nullptr)
{
	std::string ip = temp_path(".in"), op = temp_path(".out");
	write_file(ip, in);
	int rc = system((command + " < " + ip + " > " + op + " 2>/dev/null").c_str());
	Bytes out = read_file(op);
	unlink(ip.c_str());
	unlink(op.c_str());
	// With ok the caller judges the exit status itself; without it a non-zero status fails the
	// test, which still continues. Either way the result is whatever reached the output file.
	if (ok) {
		*ok = rc == 0;
	} else {
		EXPECT_EQ(rc, 0) << command;
	}
	return out;
}

// Makes compressible data in the manner of a ramdisk: of 24 draws, on average one adds a zero run
// of up to 4999 bytes, one adds 64 random bytes and 22 add a word. The same seed gives the same
// bytes.
inline Bytes text_like(size_t n, unsigned seed)
{
	std::mt19937 g(seed);
	const char *words[] = {"initramfs ", "kernel ", "block ", "root ", "console ", "\n", "070701"};
	Bytes v;
	while (v.size() < n) {
		unsigned k = g() % 24;
		if (k == 0)
			v.insert(v.end(), g() % 5000, 0);
		else if (k == 1)
			for (int i = 0; i < 64; i++)
				v.push_back((uint8_t)g());
		else {
			const char *w = words[g() % 7];
			v.insert(v.end(), w, w + strlen(w));
		}
	}
	// The last piece may run past n, so the tail is cut to give exactly n bytes.
	v.resize(n);
	return v;
}

inline Bytes random_bytes(size_t n, unsigned seed)
{
	std::mt19937 g(seed);
	Bytes v(n);
	for (auto &b : v)
		b = (uint8_t)g();
	return v;
}

// Callback state (the convention has no context pointer).
struct io_state {
	// Borrowed, not copied: the vector must outlive every call of fill_cb.
	const Bytes *source = nullptr;
	size_t source_pos = 0;
	size_t fill_chunk = 0; // 0: as much as asked
	Bytes sink;
	long flush_short = 0; // report this many bytes fewer than offered
	int flushes = 0;
	std::vector<std::string> errors;
};
// An inline variable, so all files including this header in one program share a single instance.
inline io_state io;

inline long fill_cb(void *buf, unsigned long size)
{
	// Once the source is used up this is 0, and the callback returns 0 to signal the end of input.
	size_t left = io.source->size() - io.source_pos;
	size_t n = size < left ? size : left;
	if (io.fill_chunk && n > io.fill_chunk)
		n = io.fill_chunk;
	memcpy(buf, io.source->data() + io.source_pos, n);
	io.source_pos += n;
	return (long)n;
}

inline long flush_cb(void *buf, unsigned long len)
{
	const uint8_t *p = static_cast<const uint8_t *>(buf);
	io.sink.insert(io.sink.end(), p, p + len);
	io.flushes++;
	// The sink has taken all the bytes even when flush_short makes the result look like a short
	// write. run() resets that field, so a test using it must call the decompressor directly.
	return (long)len - io.flush_short;
}

inline long failing_fill(void *, unsigned long) { return -1; }

inline void error_cb(const char *message) { io.errors.push_back(message); }

inline void reset_io(const Bytes *source = nullptr)
{
	io = io_state{};
	io.source = source;
}

inline std::string last_error() { return io.errors.empty() ? std::string() : io.errors.back(); }

enum class mode { memory, fill_flush, input_flush, fill_output };
inline const mode all_modes[] = {mode::memory, mode::fill_flush, mode::input_flush, mode::fill_output};
inline const char *mode_name(mode m)
{
	switch (m) {
	case mode::memory:
		return "memory";
	case mode::fill_flush:
		return "fill+flush";
	case mode::input_flush:
		return "input+flush";
	default:
		return "fill+output";
	}
}

struct run_result {
	int ret;
	Bytes out;
	long pos;
};

// Runs a decompressor in one of the calling modes. Output buffers get
// generous slack so that a decoder writing too far trips ASan, not a test.
inline run_result run(kernel::decompress_fn fn, const Bytes &image, mode m, size_t expect_size, size_t fill_chunk = 0)
{
	// Must come before fill_chunk is set, because the reset clears that field too.
	reset_io(&image);
	io.fill_chunk = fill_chunk;
	Bytes in = image; // decoders get a writable copy
	Bytes out(expect_size + 1024 * 1024);
	// A recognisable start value: it comes back in run_result::pos if the decoder never stores a
	// position.
	long pos = -12345;
	int ret;
	switch (m) {
	case mode::memory:
		ret = fn(in.data(), (long)in.size(), nullptr, nullptr, out.data(), &pos, error_cb);
		break;
	case mode::fill_flush:
		ret = fn(nullptr, 0, fill_cb, flush_cb, nullptr, &pos, error_cb);
		break;
	case mode::input_flush:
		ret = fn(in.data(), (long)in.size(), nullptr, flush_cb, nullptr, &pos, error_cb);
		break;
	default:
		ret = fn(nullptr, 0, fill_cb, nullptr, out.data(), &pos, error_cb);
		break;
	}
	run_result r{ret, {}, pos};
	// The flush modes return all that was flushed, even after a failure. The output modes have no
	// length to go by, so success yields expect_size bytes and failure yields none.
	if (m == mode::fill_flush || m == mode::input_flush)
		r.out = io.sink;
	else
		r.out.assign(out.begin(), out.begin() + (ret == 0 ? (long)expect_size : 0));
	return r;
}

// Truncations and corruptions must fail (or, where the format cannot tell,
// succeed) without crashing, with a message from the format's own list.
inline void check_damage(kernel::decompress_fn fn, const Bytes &image, size_t expect_size,
			 const std::set<std::string> &messages, bool corruption_always_detected, unsigned seed,
			 bool check_memory_mode = true)
{
	std::mt19937 g(seed);
	for (int i = 0; i < 12; i++) {
		// The cut keeps at least one byte and drops at least one: a 100-byte image gives 1 to 99.
		// The image needs two bytes or more, or the modulus would be zero.
		size_t cut = 1 + g() % (image.size() - 1);
		Bytes t(image.begin(), image.begin() + cut);
		for (mode m : all_modes) {
			if (m == mode::memory && !check_memory_mode)
				continue;
			run_result r = run(fn, t, m, expect_size);
			EXPECT_NE(r.ret, 0) << "cut at " << cut << " " << mode_name(m);
			if (r.ret) {
				// Only the last message is compared with the list, and a failure that reported
				// nothing is accepted as well.
				EXPECT_TRUE(messages.count(last_error()) || io.errors.empty())
					<< "'" << last_error() << "' cut " << cut << " " << mode_name(m);
			}
		}
	}
	for (int i = 0; i < 12; i++) {
		Bytes c = image;
		size_t at = g() % c.size();
		// The XOR value is 1 to 255 and never 0, so the chosen byte really changes.
		c[at] ^= (uint8_t)(1 + g() % 255);
		for (mode m : all_modes) {
			if (m == mode::memory && !check_memory_mode)
				continue;
			run_result r = run(fn, c, m, expect_size);
			// Without this flag a flipped byte may decode successfully, and the output is then not
			// compared.
			if (corruption_always_detected) {
				EXPECT_NE(r.ret, 0) << "flip at " << at << " " << mode_name(m);
			}
			if (r.ret) {
				EXPECT_TRUE(messages.count(last_error()) || io.errors.empty())
					<< "'" << last_error() << "' flip " << at << " " << mode_name(m);
			}
		}
	}
}

} // namespace dtest
