// Internet checksum of a 1500-byte frame and a 64 KiB block: the kernel's
// csum_partial against a plain RFC 1071 loop (16-bit words into a 32-bit
// sum, folded at the end) and against memcpy of the same size.
#include <benchmark/benchmark.h>
#include <cstdint>
#include <cstring>
#include <vector>

// Built without -malign-double like the benchmark library, so no kernel
// headers: only the plain-argument entry point.
namespace kernel {
unsigned int csum_partial(const void *buff, int len, unsigned int sum);
}

namespace {

std::vector<unsigned char> data(size_t n)
{
	std::vector<unsigned char> v(n);
	std::uint32_t x = 12345;
	for (auto &b : v) {
		x = x * 1103515245u + 12345u;
		b = (unsigned char)(x >> 16);
	}
	return v;
}

std::uint16_t fold(std::uint32_t s)
{
	s = (s & 0xffff) + (s >> 16);
	s = (s & 0xffff) + (s >> 16);
	return (std::uint16_t)s;
}

// RFC 1071, section 4.1: add 16-bit words, fold the carries at the end.
std::uint16_t rfc1071(const unsigned char *p, size_t len)
{
	std::uint32_t sum = 0;
	while (len > 1) {
		std::uint16_t w;
		std::memcpy(&w, p, 2);
		sum += w;
		if (sum & 0x80000000u)
			sum = (sum & 0xffff) + (sum >> 16);
		p += 2;
		len -= 2;
	}
	if (len)
		sum += *p;
	return fold(sum);
}

void csum_kernel(benchmark::State &state)
{
	auto buf = data((size_t)state.range(0));
	if (fold(kernel::csum_partial(buf.data(), (int)buf.size(), 0)) != rfc1071(buf.data(), buf.size()))
		state.SkipWithError("checksums differ");
	for (auto _ : state)
		benchmark::DoNotOptimize(kernel::csum_partial(buf.data(), (int)buf.size(), 0));
	state.SetBytesProcessed(state.iterations() * state.range(0));
}

void csum_rfc1071(benchmark::State &state)
{
	auto buf = data((size_t)state.range(0));
	for (auto _ : state) {
		benchmark::DoNotOptimize(buf.data());
		benchmark::DoNotOptimize(rfc1071(buf.data(), buf.size()));
	}
	state.SetBytesProcessed(state.iterations() * state.range(0));
}

void copy_memcpy(benchmark::State &state)
{
	auto src = data((size_t)state.range(0));
	std::vector<unsigned char> dst(src.size());
	for (auto _ : state) {
		std::memcpy(dst.data(), src.data(), src.size());
		benchmark::ClobberMemory();
	}
	state.SetBytesProcessed(state.iterations() * state.range(0));
}

BENCHMARK(csum_kernel)->Arg(1500)->Arg(65536);
BENCHMARK(csum_rfc1071)->Arg(1500)->Arg(65536);
BENCHMARK(copy_memcpy)->Arg(1500)->Arg(65536);

} // namespace
