// Character classes of bytes (Latin-1 aware table).
#pragma once
#include "morva/types.h"

KERNEL_BEGIN

// Bits of the class table.
constexpr unsigned char _CT_U = 0x01;  // upper case
constexpr unsigned char _CT_L = 0x02;  // lower case
constexpr unsigned char _CT_D = 0x04;  // decimal digit
constexpr unsigned char _CT_C = 0x08;  // control
constexpr unsigned char _CT_P = 0x10;  // punctuation
constexpr unsigned char _CT_S = 0x20;  // white space
constexpr unsigned char _CT_X = 0x40;  // hexadecimal digit
constexpr unsigned char _CT_SP = 0x80; // hard space

extern const unsigned char _ctype[256];

inline unsigned char __ismask(int c) { return _ctype[(unsigned char)c]; }
inline bool isalnum(int c) { return __ismask(c) & (_CT_U | _CT_L | _CT_D); }
inline bool isalpha(int c) { return __ismask(c) & (_CT_U | _CT_L); }
inline bool iscntrl(int c) { return __ismask(c) & _CT_C; }
inline bool isdigit(int c) { return (unsigned)(c - '0') < 10; }
inline bool isgraph(int c) { return __ismask(c) & (_CT_P | _CT_U | _CT_L | _CT_D); }
inline bool islower(int c) { return __ismask(c) & _CT_L; }
inline bool isprint(int c) { return __ismask(c) & (_CT_P | _CT_U | _CT_L | _CT_D | _CT_SP); }
inline bool ispunct(int c) { return __ismask(c) & _CT_P; }
inline bool isspace(int c) { return __ismask(c) & _CT_S; }
inline bool isupper(int c) { return __ismask(c) & _CT_U; }
inline bool isxdigit(int c) { return __ismask(c) & (_CT_D | _CT_X); }
inline bool isascii(int c) { return (unsigned)c <= 0x7f; }
inline int toascii(int c) { return c & 0x7f; }

inline unsigned char __tolower(unsigned char c) { return isupper(c) ? c - 'A' + 'a' : c; }
inline unsigned char __toupper(unsigned char c) { return islower(c) ? c - 'a' + 'A' : c; }
inline int tolower(int c) { return __tolower((unsigned char)c); }
inline int toupper(int c) { return __toupper((unsigned char)c); }

// ASCII-only lower-casing, fast for letters and digits: 'A'..'Z' -> 'a'..'z'.
inline char _tolower(const char c) { return c | 0x20; }

// Octal digit test used by the escape parsers.
inline bool isodigit(const char c) { return c >= '0' && c <= '7'; }

KERNEL_END
