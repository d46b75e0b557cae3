// The bug-table record each module keeps for the bug reporter, until the
// module loader's module record exists. Its own file, so that tests with
// their own module-reference stand-ins can still link the bug reporter.
#include <map>

#include "morva/bug.h"

namespace {
std::map<kernel::module *, kernel::module_bug_table> bug_tables;
} // namespace

namespace kernel {
module_bug_table *module_bug_table_of(module *mod) { return &bug_tables[mod]; }
} // namespace kernel
