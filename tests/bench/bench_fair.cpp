// The fair class's pick, dequeue and enqueue with many runnable tasks,
// against a baseline: a std::multiset ordered by deadline whose pick scans
// from the earliest deadline for the first eligible entity. One round is a
// pick, the picked task running for a while, its dequeue and its enqueue.
#include <benchmark/benchmark.h>
#include <cstdint>
#include <set>
#include <vector>

namespace bench {
void fair_setup(int n, bool short_ahead);
void *fair_pick();
void fair_round();
} // namespace bench

namespace {

// Arguments: the number of tasks, and 1 when every other one has short
// slices and runs ahead (its early deadline not eligible) and the others
// long ones.
void BM_FairPick(benchmark::State &state)
{
	bench::fair_setup(int(state.range(0)), state.range(1) != 0);
	for (auto _ : state)
		benchmark::DoNotOptimize(bench::fair_pick());
}
BENCHMARK(BM_FairPick)->Args({1000, 0})->Args({1000, 1});

void BM_FairRound(benchmark::State &state)
{
	bench::fair_setup(int(state.range(0)), state.range(1) != 0);
	for (auto _ : state)
		bench::fair_round();
}
BENCHMARK(BM_FairRound)->Args({1000, 0})->Args({1000, 1});

// The baseline keeps the same weighted sums for its eligibility test, so
// only the ordered structure and the search differ.
struct entity {
	double vruntime;
	double deadline;
	double weight;
};

struct by_deadline {
	bool operator()(const entity *a, const entity *b) const { return a->deadline < b->deadline; }
};

struct baseline {
	std::multiset<entity *, by_deadline> tree;
	std::vector<entity> ents;
	double key_sum = 0, weight_sum = 0;
	std::uint64_t seed = 1;

	std::uint64_t next_random()
	{
		seed = seed * 6364136223846793005ull + 1442695040888963407ull;
		return seed >> 33;
	}
	double avg() const { return key_sum / weight_sum; }
	bool eligible(const entity *e) const { return e->vruntime * weight_sum <= key_sum; }
	void add(entity *e)
	{
		key_sum += e->vruntime * e->weight;
		weight_sum += e->weight;
		tree.insert(e);
	}
	void remove(std::multiset<entity *, by_deadline>::iterator it)
	{
		key_sum -= (*it)->vruntime * (*it)->weight;
		weight_sum -= (*it)->weight;
		tree.erase(it);
	}
	std::vector<double> slices;
	baseline(int n, bool short_ahead) : ents(size_t(n)), slices(size_t(n), 700000)
	{
		static const double weights[] = {3121, 2501, 1991, 1586, 1277, 1024, 820, 655, 526, 423, 335};
		for (size_t i = 0; i < ents.size(); i++) {
			entity &e = ents[i];
			e.weight = weights[next_random() % 11];
			e.vruntime = double(next_random() % 2000000);
			if (short_ahead) {
				slices[i] = (i & 1) ? 100000 : 30000000;
				if (i & 1)
					e.vruntime += 4000000 + double(next_random() % 1000000);
			}
			e.deadline = e.vruntime + slices[i] * 1024 / e.weight;
			add(&e);
		}
	}
	std::multiset<entity *, by_deadline>::iterator pick()
	{
		auto it = tree.begin();
		while (it != tree.end() && !eligible(*it))
			++it;
		return it == tree.end() ? tree.begin() : it;
	}
	void round()
	{
		auto it = pick();
		entity *e = *it;
		remove(it);
		double v = avg();
		e->vruntime += double(100000 + next_random() % 1000000) * 1024 / e->weight;
		// Placed back with the lag it left with.
		double lag = v - e->vruntime;
		e->vruntime = avg() - lag;
		e->deadline = e->vruntime + slices[size_t(e - ents.data())] * 1024 / e->weight;
		add(e);
	}
};

void BM_MultisetPick(benchmark::State &state)
{
	baseline b(int(state.range(0)), state.range(1) != 0);
	for (auto _ : state)
		benchmark::DoNotOptimize(*b.pick());
}
BENCHMARK(BM_MultisetPick)->Args({1000, 0})->Args({1000, 1});

void BM_MultisetRound(benchmark::State &state)
{
	baseline b(int(state.range(0)), state.range(1) != 0);
	for (auto _ : state)
		b.round();
}
BENCHMARK(BM_MultisetRound)->Args({1000, 0})->Args({1000, 1});

} // namespace
