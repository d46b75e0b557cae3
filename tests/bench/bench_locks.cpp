// Lock cost on the hosted board (not a test; built and run by hand):
// uncontended and 4-CPU contended lock/unlock pairs of the ticket spinlock
// and the mutex against the host's pthread mutex. Prints ns per pair.
// Build against a hosted build, e.g. from build/hosted:
//   g++ -O2 -std=gnu++20 -m32 -malign-double -funsigned-char -DMORVA_HOSTED \
//     -iquote ../../include -iquote ../../arch/arm/include -I ../../tests \
//     ../../tests/bench/bench_locks.cpp -Wl,--start-group libmorva_board.a \
//     libmorva_kernel.a -Wl,--end-group libmorva_fakes.a -lpthread
//   (add -fsanitize=address,undefined when the build has them)
#include <chrono>
#include <cstdio>
#include <pthread.h>

#include "locking/lock_helpers.h"
#include "morva/mutex.h"
#include "morva/spinlock.h"

namespace {

using clk = std::chrono::steady_clock;
constexpr int N = 1000000;

template <typename F> double per_pair(F f, int n)
{
	auto t0 = clk::now();
	f();
	return std::chrono::duration<double, std::nano>(clk::now() - t0).count() / n;
}

template <typename Lock, typename Unlock> double contended(Lock lock, Unlock unlock)
{
	locktest::spawned t[4];
	auto t0 = clk::now();
	for (int cpu = 0; cpu < 4; cpu++)
		locktest::spawn(t[cpu], cpu, [&] {
			for (int i = 0; i < N / 4; i++) {
				lock();
				unlock();
			}
		});
	for (auto &s : t)
		locktest::join(s);
	return std::chrono::duration<double, std::nano>(clk::now() - t0).count() / N;
}

} // namespace

int main()
{
	board::machine m;
	kernel::spinlock_t sl;
	kernel::spin_lock_init(&sl);
	kernel::mutex mx;
	kernel::mutex_init(&mx);
	pthread_mutex_t pm = PTHREAD_MUTEX_INITIALIZER;

	double us = per_pair([&] { for (int i = 0; i < N; i++) { kernel::spin_lock(&sl); kernel::spin_unlock(&sl); } }, N);
	double um = per_pair([&] { for (int i = 0; i < N; i++) { kernel::mutex_lock(&mx); kernel::mutex_unlock(&mx); } }, N);
	double up = per_pair([&] { for (int i = 0; i < N; i++) { pthread_mutex_lock(&pm); pthread_mutex_unlock(&pm); } }, N);
	double cs = contended([&] { kernel::spin_lock(&sl); }, [&] { kernel::spin_unlock(&sl); });
	double cm = contended([&] { kernel::mutex_lock(&mx); }, [&] { kernel::mutex_unlock(&mx); });
	double cp = contended([&] { pthread_mutex_lock(&pm); }, [&] { pthread_mutex_unlock(&pm); });
	std::printf("uncontended ns/pair: spinlock %.1f mutex %.1f pthread %.1f (spin/pthread %.2f, mutex/pthread %.2f)\n",
		    us, um, up, us / up, um / up);
	std::printf("contended (4 CPUs) ns/pair: spinlock %.1f mutex %.1f pthread %.1f (spin/pthread %.2f, mutex/pthread %.2f)\n",
		    cs, cm, cp, cs / cp, cm / cp);
	return 0;
}
