// Test stand-in for the memory-object report: counts the calls.
#pragma once
namespace fakes {
int mem_dump_calls();
}
