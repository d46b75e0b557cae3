// One scoped-lock holder for every lock kind.
//
// guard<Policy> takes the lock in its constructor and drops it in its
// destructor, or earlier through unlock(); lock() takes it again after an
// early unlock (a wait loop that sleeps unlocked). A policy says what it
// locks and what the lock call hands back for the unlock (saved interrupt
// flags, or nothing):
//
//   struct P {
//       using lock_type = spinlock_t;      // void: nothing is locked (IRQ mask, RCU)
//       using state = unsigned long;       // no_state when the unlock needs nothing
//       static state lock(lock_type *l) __acquires(l);
//       static void unlock(lock_type *l, state s) __releases(l);
//   };
//
// A guard over a lock is a scoped capability: clang's analysis knows the lock
// is held while the guard lives. A guard over nothing (lock_type void) is a
// plain holder.
//
// The aliases (spin_guard_irqsave, mutex_guard, rcu_read_guard, ...) sit beside
// each lock's own calls in its header.
#pragma once
#include <type_traits>
#include "morva/compiler.h"

KERNEL_BEGIN
CXX_BEGIN

struct no_state {};

template <typename Policy> class [[nodiscard]] __scoped_capability guard {
public:
	using lock_type = typename Policy::lock_type;
	using state_type = typename Policy::state;

	explicit guard(lock_type *l) __acquires(l) : lock_(l), state_(Policy::lock(l)) {}

	~guard() __releases()
	{
		if (held_)
			Policy::unlock(lock_, state_);
	}

	// Early release; the destructor then does nothing.
	void unlock() __releases()
	{
		Policy::unlock(lock_, state_);
		held_ = false;
	}

	// Takes the lock again after unlock().
	void lock() __acquires()
	{
		state_ = Policy::lock(lock_);
		held_ = true;
	}

	// What the lock call handed back (e.g. the saved interrupt flags).
	const state_type &state() const { return state_; }

	guard(const guard &) = delete;
	guard &operator=(const guard &) = delete;

private:
	lock_type *lock_;
	[[no_unique_address]] state_type state_;
	bool held_ = true;
};

// Policies that lock nothing (interrupt masking, RCU read sections, the
// vector unit).
template <typename Policy>
	requires std::is_void_v<typename Policy::lock_type>
class [[nodiscard]] guard<Policy> {
public:
	using state_type = typename Policy::state;

	guard() : state_(Policy::lock(nullptr)) {}

	~guard()
	{
		if (held_)
			Policy::unlock(nullptr, state_);
	}

	void unlock()
	{
		Policy::unlock(nullptr, state_);
		held_ = false;
	}

	void lock()
	{
		state_ = Policy::lock(nullptr);
		held_ = true;
	}

	const state_type &state() const { return state_; }

	guard(const guard &) = delete;
	guard &operator=(const guard &) = delete;

private:
	[[no_unique_address]] state_type state_;
	bool held_ = true;
};

CXX_END
KERNEL_END
