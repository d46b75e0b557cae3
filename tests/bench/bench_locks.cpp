// Lock cost on the hosted board (not a test; a whole-program run):
// uncontended and 4-CPU contended lock/unlock pairs of the ticket spinlock
// and the mutex against the host's pthread mutex, and the spinlock against
// a host ticket lock of the same design (like with like: the pthread mutex
// lets one CPU take the lock again and again, a ticket lock serves in turn).
// Prints ns per pair.
// Build against a hosted build, e.g. from build/hosted:
//   g++ -O2 -std=gnu++20 -m32 -malign-double -funsigned-char -DMORVA_HOSTED \
//     -iquote ../../include -iquote ../../arch/arm/include -I ../../tests \
//     ../../tests/bench/bench_locks.cpp -Wl,--start-group libmorva_board.a \
//     libmorva_kernel.a -Wl,--end-group libmorva_fakes.a -lpthread
//   (add -fsanitize=address,undefined when the build has them)
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <pthread.h>

#include "locking/lock_helpers.h"
#include "morva/mutex.h"
#include "morva/spinlock.h"

namespace {

using clk = std::chrono::steady_clock;
constexpr int N = 1000000;

// The kernel's ticket lock design on host atomics: take a ticket from the
// high half, wait until the low half serves it; the holder alone bumps the
// low half to release.
struct host_ticket_lock {
	union {
		std::uint32_t word;
		struct {
			std::uint16_t owner;
			std::uint16_t next;
		} half;
	} v{};

	void lock()
	{
		std::uint32_t old = __atomic_fetch_add(&v.word, 1u << 16, __ATOMIC_ACQUIRE);
		auto ticket = (std::uint16_t)(old >> 16);
		while (__atomic_load_n(&v.half.owner, __ATOMIC_ACQUIRE) != ticket)
			__builtin_ia32_pause();
	}
	void unlock() { __atomic_store_n(&v.half.owner, (std::uint16_t)(v.half.owner + 1), __ATOMIC_RELEASE); }
};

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
	host_ticket_lock ht;

	double us = per_pair([&] { for (int i = 0; i < N; i++) { kernel::spin_lock(&sl); kernel::spin_unlock(&sl); } }, N);
	double um = per_pair([&] { for (int i = 0; i < N; i++) { kernel::mutex_lock(&mx); kernel::mutex_unlock(&mx); } }, N);
	double up = per_pair([&] { for (int i = 0; i < N; i++) { pthread_mutex_lock(&pm); pthread_mutex_unlock(&pm); } }, N);
	double ut = per_pair([&] { for (int i = 0; i < N; i++) { ht.lock(); ht.unlock(); } }, N);
	double cs = contended([&] { kernel::spin_lock(&sl); }, [&] { kernel::spin_unlock(&sl); });
	double cm = contended([&] { kernel::mutex_lock(&mx); }, [&] { kernel::mutex_unlock(&mx); });
	double cp = contended([&] { pthread_mutex_lock(&pm); }, [&] { pthread_mutex_unlock(&pm); });
	double ct = contended([&] { ht.lock(); }, [&] { ht.unlock(); });
	std::printf("uncontended ns/pair: spinlock %.1f mutex %.1f pthread %.1f (spin/pthread %.2f, mutex/pthread %.2f)\n",
		    us, um, up, us / up, um / up);
	std::printf("contended (4 CPUs) ns/pair: spinlock %.1f mutex %.1f pthread %.1f (spin/pthread %.2f, mutex/pthread %.2f)\n",
		    cs, cm, cp, cs / cp, cm / cp);
	std::printf("ticket locks ns/pair: kernel spinlock %.1f host ticket %.1f uncontended (%.2f), "
		    "%.1f / %.1f contended (%.2f)\n",
		    us, ut, us / ut, cs, ct, cs / ct);
	return 0;
}
