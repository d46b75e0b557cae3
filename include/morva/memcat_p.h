// Join two null-terminated pointer arrays into a new one.
#pragma once
#include "morva/types.h"

KERNEL_BEGIN

// a's pointers, then b's, then a null, in a new kmalloc'ed array the caller
// frees; the inputs are left alone. NULL when out of memory.
void **__memcat_p(void **a, void **b);

CXX_BEGIN
template <typename T> inline T **memcat_p(T **a, T **b)
{
	return reinterpret_cast<T **>(__memcat_p(reinterpret_cast<void **>(a), reinterpret_cast<void **>(b)));
}
CXX_END

KERNEL_END
