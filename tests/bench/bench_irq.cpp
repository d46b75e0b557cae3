// Interrupt-number lookup and dispatch: irq_to_desc against a standard
// ordered map, and an interrupt from the exception entry through the root
// controller entry and the fasteoi flow to its handler against a direct call
// through a standard function object.
#include <benchmark/benchmark.h>
#include <functional>
#include <map>
#include <random>
#include <vector>

#include "support/kernel_memory.h"

// Built without -malign-double like the benchmark library: the interrupt
// core is reached through shim_irq.cpp, built with the kernel's flags.
namespace bench {
unsigned int irq_setup(unsigned int n);
void *irq_lookup(unsigned int irq);
void irq_entry(unsigned int irq);
unsigned long irq_handled();
} // namespace bench

namespace {

constexpr unsigned int LINES = 64;
unsigned int first_line;

// A one-CPU board and the lines, once (the support main has booted the
// kernel memory core).
void lines()
{
	if (first_line)
		return;
	morva_test::machine_start(1);
	first_line = bench::irq_setup(LINES);
}

// Lines in a scattered order, as interrupts of several devices arrive.
std::vector<unsigned int> order()
{
	lines();
	std::vector<unsigned int> v;
	std::mt19937 rng(1);
	for (int i = 0; i < 4096; i++)
		v.push_back(first_line + rng() % LINES);
	return v;
}

void irq_to_desc_lookup(benchmark::State &state)
{
	auto v = order();
	for (auto _ : state)
		for (unsigned int irq : v)
			benchmark::DoNotOptimize(bench::irq_lookup(irq));
	state.SetItemsProcessed(state.iterations() * v.size());
}

void std_map_lookup(benchmark::State &state)
{
	std::map<unsigned int, void *> m;
	for (unsigned int i = 0; i < first_line + LINES; i++)
		m.emplace(i, bench::irq_lookup(i));
	auto v = order();
	for (auto _ : state)
		for (unsigned int irq : v)
			benchmark::DoNotOptimize(m.find(irq));
	state.SetItemsProcessed(state.iterations() * v.size());
}

void dispatch_fasteoi(benchmark::State &state)
{
	auto v = order();
	unsigned long before = bench::irq_handled();
	for (auto _ : state)
		for (unsigned int irq : v)
			bench::irq_entry(irq);
	if (bench::irq_handled() - before != state.iterations() * v.size())
		state.SkipWithError("a delivery did not reach its handler");
	state.SetItemsProcessed(state.iterations() * v.size());
}

unsigned long called;
void std_function_call(benchmark::State &state)
{
	std::vector<std::function<void()>> handlers;
	for (unsigned int i = 0; i < LINES; i++)
		handlers.emplace_back([] { called++; });
	auto v = order();
	for (auto _ : state)
		for (unsigned int irq : v)
			handlers[irq - first_line]();
	benchmark::DoNotOptimize(called);
	state.SetItemsProcessed(state.iterations() * v.size());
}

} // namespace

BENCHMARK(irq_to_desc_lookup);
BENCHMARK(std_map_lookup);
BENCHMARK(dispatch_fasteoi);
BENCHMARK(std_function_call);
