// The floating-point emulator's double-precision add, multiply, divide and
// square root against the host's hardware floating point on the same
// operands. Each benchmark item is one operation.
#include <benchmark/benchmark.h>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

// Built without -malign-double like the benchmark library, so no kernel
// headers: only the plain-argument entry points.
namespace kernel {
std::uint32_t vfp_double_cpdo(std::uint32_t inst, std::uint32_t fpscr);
void vfp_put_double(std::uint64_t val, unsigned int reg);
std::uint64_t vfp_get_double(unsigned int reg);
}

namespace {

constexpr std::uint32_t CP11 = 0x0e000b00;
// D2 = D4 op D6, and D2 = sqrt D6.
constexpr std::uint32_t FMUL = CP11 | (2u << 20) | (2u << 12) | (4u << 16) | 6u;
// The destination sits at bit 12, the first operand at bit 16 and the second in the low bits.
// These numbers must match the registers that emulated() loads and reads.
constexpr std::uint32_t FADD = CP11 | (3u << 20) | (2u << 12) | (4u << 16) | 6u;
constexpr std::uint32_t FDIV = CP11 | (1u << 23) | (2u << 12) | (4u << 16) | 6u;
// Square root has one operand, D6. The bit set at position 16 belongs to the operation's encoding
// here and does not name a register.
constexpr std::uint32_t FSQRT = CP11 | (1u << 23) | (1u << 6) | (3u << 20) | (1u << 16) | (1u << 7) | (2u << 12) | 6u;

std::vector<double> operands()
{
	std::vector<double> v(1024);
	std::uint64_t x = 88172645463325252ull;
	for (auto &d : v) {
		// A xorshift generator with a fixed nonzero seed, so the emulator and the host get
		// identical operands. The top 7 bits choose the exponent: x >> 57 = 64 gives a biased
		// 1023, a value in [1, 2). The sign bit stays clear, so no divisor is zero and no square
		// root is invalid.
		x ^= x << 13;
		x ^= x >> 7;
		x ^= x << 17;
		// Positive normal numbers between 2^-64 and 2^64.
		std::uint64_t bits = ((1023ull - 64 + (x >> 57)) << 52) | (x & 0x000fffffffffffffull);
		std::memcpy(&d, &bits, 8);
	}
	return v;
}

std::uint64_t bits_of(double d)
{
	std::uint64_t u;
	std::memcpy(&u, &d, 8);
	return u;
}

void emulated(benchmark::State &state, std::uint32_t inst)
{
	const auto v = operands();
	// The register interface takes raw bit patterns, so the conversion is done ahead of the
	// timing.
	std::vector<std::uint64_t> b(v.size());
	for (size_t i = 0; i < v.size(); i++)
		b[i] = bits_of(v[i]);
	std::uint64_t sink = 0;
	for (auto _ : state) {
		// Neighbours form overlapping pairs, so 1024 values give 1023 operations, the count
		// reported as items.
		for (size_t i = 0; i + 1 < b.size(); i++) {
			// D4 is loaded for the square root too, though unused, which keeps the register
			// traffic equal across operations. That traffic is part of the measured time.
			kernel::vfp_put_double(b[i], 4);
			kernel::vfp_put_double(b[i + 1], 6);
			kernel::vfp_double_cpdo(inst, 0);
			// Adds bit patterns, not doubles, and may wrap; the sum only keeps the results in use.
			sink += kernel::vfp_get_double(2);
		}
	}
	benchmark::DoNotOptimize(sink);
	state.SetItemsProcessed(state.iterations() * (std::int64_t)(b.size() - 1));
}

template <typename Op> void host(benchmark::State &state, Op op)
{
	const auto v = operands();
	double sink = 0;
	for (auto _ : state) {
		for (size_t i = 0; i + 1 < v.size(); i++) {
			double a = v[i], c = v[i + 1];
			// Hiding both operands and the result from the optimiser makes the hardware operation
			// run for each pair instead of being folded or vectorised.
			benchmark::DoNotOptimize(a);
			benchmark::DoNotOptimize(c);
			double r = op(a, c);
			benchmark::DoNotOptimize(r);
			sink += r;
		}
	}
	benchmark::DoNotOptimize(sink);
	state.SetItemsProcessed(state.iterations() * (std::int64_t)(v.size() - 1));
}

void BM_EmulatedAdd(benchmark::State &s) { emulated(s, FADD); }
void BM_EmulatedMul(benchmark::State &s) { emulated(s, FMUL); }
void BM_EmulatedDiv(benchmark::State &s) { emulated(s, FDIV); }
void BM_EmulatedSqrt(benchmark::State &s) { emulated(s, FSQRT); }
void BM_HostAdd(benchmark::State &s) { host(s, [](double a, double b) { return a + b; }); }
void BM_HostMul(benchmark::State &s) { host(s, [](double a, double b) { return a * b; }); }
void BM_HostDiv(benchmark::State &s) { host(s, [](double a, double b) { return a / b; }); }
// Uses the second operand because the emulated instruction reads D6, which holds the second value
// of the pair.
void BM_HostSqrt(benchmark::State &s) { host(s, [](double, double b) { return std::sqrt(b); }); }

BENCHMARK(BM_EmulatedAdd);
BENCHMARK(BM_HostAdd);
BENCHMARK(BM_EmulatedMul);
BENCHMARK(BM_HostMul);
BENCHMARK(BM_EmulatedDiv);
BENCHMARK(BM_HostDiv);
BENCHMARK(BM_EmulatedSqrt);
BENCHMARK(BM_HostSqrt);

} // namespace
