// The text services most kernel code uses: formatted output, number
// parsing, hex conversion, command-line values.
#pragma once
#include "morva/cmdline.h"
#include "morva/hexdump.h"
#include "morva/kstrtox.h"
#include "morva/sprintf.h"
#include "morva/string.h"
