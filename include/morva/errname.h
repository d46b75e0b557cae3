// Symbolic names of error numbers ("-ENOMEM").
#pragma once
#include "morva/types.h"

KERNEL_BEGIN

const char *errname(int err);

KERNEL_END
