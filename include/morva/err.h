// Error pointers: an error number in the last 4095 values of the address space.
#pragma once
#include "morva/errno.h"
#include "morva/types.h"

KERNEL_BEGIN

CXX_BEGIN
// An error number on its way to a pointer: converts to any object pointer
// type, so `return ERR_PTR(-ENOMEM);` needs no cast whatever the function
// returns.
class err_ptr_value {
public:
	constexpr explicit err_ptr_value(long error) : error_(error) {}
	template <typename T> operator T *() const { return reinterpret_cast<T *>(error_); }

private:
	long error_;
};
CXX_END

inline bool IS_ERR_VALUE(unsigned long x) { return x >= (unsigned long)-MAX_ERRNO; }
inline err_ptr_value ERR_PTR(long error) { return err_ptr_value(error); }
inline long PTR_ERR(const void *ptr) { return (long)ptr; }
inline bool IS_ERR(const void *ptr) { return IS_ERR_VALUE((unsigned long)ptr); }
inline bool IS_ERR_OR_NULL(const void *ptr) { return !ptr || IS_ERR(ptr); }
inline err_ptr_value ERR_CAST(const void *ptr) { return err_ptr_value((long)ptr); }
inline int PTR_ERR_OR_ZERO(const void *ptr) { return IS_ERR(ptr) ? (int)PTR_ERR(ptr) : 0; }

KERNEL_END
