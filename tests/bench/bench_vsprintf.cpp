// The kernel's vsnprintf against the host C library's snprintf on the same
// formats and arguments.
#include <benchmark/benchmark.h>
#include <cstdarg>
#include <cstdio>

// This program is built like the benchmark library (without -malign-double),
// so it cannot take the kernel headers, whose layouts assert that alignment;
// it needs only this one plain-argument entry point.
namespace kernel {
int vsnprintf(char *buf, size_t size, const char *fmt, va_list args);
}

namespace {

int kernel_fmt(char *buf, size_t n, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int r = kernel::vsnprintf(buf, n, fmt, ap);
	va_end(ap);
	return r;
}

int host_fmt(char *buf, size_t n, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int r = ::vsnprintf(buf, n, fmt, ap);
	va_end(ap);
	return r;
}

template <int (*F)(char *, size_t, const char *, ...)> void mixed(benchmark::State &state)
{
	char buf[128];
	int i = 0;
	for (auto _ : state) {
		int r = F(buf, sizeof buf, "%d %s %08x %llu", -123456 + i, "device", 0xbeefu + i,
			  12345678901234ULL + i);
		benchmark::DoNotOptimize(r);
		benchmark::DoNotOptimize(buf);
		i++;
	}
}

template <int (*F)(char *, size_t, const char *, ...)> void decimal64(benchmark::State &state)
{
	char buf[64];
	unsigned long long v = 18446744073709551615ULL;
	for (auto _ : state) {
		int r = F(buf, sizeof buf, "%llu", v);
		benchmark::DoNotOptimize(r);
		v -= 0x9e3779b97f4a7c15ULL;
	}
}

template <int (*F)(char *, size_t, const char *, ...)> void text(benchmark::State &state)
{
	char buf[128];
	for (auto _ : state) {
		int r = F(buf, sizeof buf, "[%8s] %-12s|%.3s", "abc", "left", "precision");
		benchmark::DoNotOptimize(r);
		benchmark::DoNotOptimize(buf);
	}
}

BENCHMARK(mixed<kernel_fmt>)->Name("mixed/kernel_vsnprintf");
BENCHMARK(mixed<host_fmt>)->Name("mixed/host_snprintf");
BENCHMARK(decimal64<kernel_fmt>)->Name("llu/kernel_vsnprintf");
BENCHMARK(decimal64<host_fmt>)->Name("llu/host_snprintf");
BENCHMARK(text<kernel_fmt>)->Name("strings/kernel_vsnprintf");
BENCHMARK(text<host_fmt>)->Name("strings/host_snprintf");

} // namespace
