// Test stand-in for the deferred kvfree used by interrupt moderation.
#pragma once

namespace kernel {
struct work_struct;
}
