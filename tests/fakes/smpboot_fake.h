// What tests control of the per-CPU thread stand-in (smpboot_fake.cpp):
// each registered descriptor gets one board task per board CPU running
// the framework's loop (sleep while thread_should_run is 0, else thread_fn).
#pragma once

namespace fakes {
// Stops every thread the stand-in started and clears their store slots.
void smpboot_stop_all();
} // namespace fakes
