// What tests control of the fake timer service: jiffies move only when a
// test advances them, and sleepers whose time-out has passed are woken.
#pragma once

namespace fakes {
void advance_jiffies(unsigned long n);
} // namespace fakes
