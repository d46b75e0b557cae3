// Google Benchmark main of every benchmark program: boots the kernel memory
// core first, as the tests' main does (see kernel_memory.h), so benchmarks
// reach the real allocators; stops a board machine a benchmark left running.
// Fails when no benchmark ran or one reported an error, so that the smoke
// runs of `make check` catch a broken benchmark.
#include <benchmark/benchmark.h>
#include <vector>
#include "support/kernel_memory.h"

namespace {

class error_counting_reporter : public benchmark::ConsoleReporter {
public:
	int errors = 0;
	void ReportRuns(const std::vector<Run> &runs) override
	{
		for (const Run &r : runs)
			errors += r.error_occurred;
		ConsoleReporter::ReportRuns(runs);
	}
};

} // namespace

int main(int argc, char **argv)
{
	morva_test::boot_kernel_memory();
	benchmark::Initialize(&argc, argv);
	if (benchmark::ReportUnrecognizedArguments(argc, argv))
		return 1;
	error_counting_reporter reporter;
	size_t ran = benchmark::RunSpecifiedBenchmarks(&reporter);
	benchmark::Shutdown();
	morva_test::machine_stop(); // the board's CPU threads end before exit
	return ran && !reporter.errors ? 0 : 1;
}
