// One scoped-lock holder for every lock kind.
//
// guard<Policy> takes the lock in its constructor and drops it in its
// destructor, or earlier through unlock(). A policy says what it locks and
// what the lock call hands back for the unlock (saved interrupt flags, or
// nothing):
//
//   struct P {
//       using lock_type = spinlock_t;      // void: nothing is locked (IRQ mask, RCU)
//       using state = unsigned long;       // no_state when the unlock needs nothing
//       static state lock(lock_type *l);
//       static void unlock(lock_type *l, state s);
//   };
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

	// For policies that lock nothing (interrupt masking, RCU read sections).
	guard()
		requires std::is_void_v<lock_type>
		: lock_(nullptr), state_(Policy::lock(nullptr))
	{
	}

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

	// What the lock call handed back (e.g. the saved interrupt flags).
	const state_type &state() const { return state_; }

	guard(const guard &) = delete;
	guard &operator=(const guard &) = delete;

private:
	lock_type *lock_;
	[[no_unique_address]] state_type state_;
	bool held_ = true;
};

CXX_END
KERNEL_END
