// Internet checksums (the architecture's primitives and the helpers).
#pragma once
#include "net/checksum.h"
