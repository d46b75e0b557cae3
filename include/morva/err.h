// Error pointers: an error number in the last 4095 values of the address space.
#pragma once
#include "morva/errno.h"
#include "morva/types.h"

KERNEL_BEGIN

inline bool IS_ERR_VALUE(unsigned long x) { return x >= (unsigned long)-MAX_ERRNO; }
inline void *ERR_PTR(long error) { return (void *)error; }
inline long PTR_ERR(const void *ptr) { return (long)ptr; }
inline bool IS_ERR(const void *ptr) { return IS_ERR_VALUE((unsigned long)ptr); }
inline bool IS_ERR_OR_NULL(const void *ptr) { return !ptr || IS_ERR(ptr); }
inline void *ERR_CAST(const void *ptr) { return const_cast<void *>(ptr); }
inline int PTR_ERR_OR_ZERO(const void *ptr) { return IS_ERR(ptr) ? (int)PTR_ERR(ptr) : 0; }

CXX_BEGIN
// Typed form: ERR_PTR_T<struct page>(-ENOMEM).
template <typename T> inline T *ERR_PTR_T(long error) { return reinterpret_cast<T *>(error); }
CXX_END

KERNEL_END
