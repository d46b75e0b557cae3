// The node number that means "no particular node" (this system has one).
#pragma once
#define NUMA_NO_NODE (-1)
