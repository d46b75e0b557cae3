// Compile-time construction of the CRC tables: the tables are constant data
// derived from the polynomial, so they are computed by the compiler.
#pragma once
#include "morva/types.h"

namespace kernel::crc_tables {

// Reflected byte table: entry i is the CRC of byte i, least significant bit first.
template <typename T> constexpr T reflected_entry(T poly, unsigned i)
{
	T crc = i;
	for (int k = 0; k < 8; k++)
		crc = (crc & 1) ? (T)((crc >> 1) ^ poly) : (T)(crc >> 1);
	return crc;
}

// MSB-first byte table: entry i is the CRC of byte i at the top of the register.
template <typename T> constexpr T msb_entry(T poly, unsigned i)
{
	constexpr int width = sizeof(T) * 8;
	constexpr T top = (T)((T)1 << (width - 1));
	T crc = (T)((T)i << (width - 8));
	for (int k = 0; k < 8; k++)
		crc = (crc & top) ? (T)((T)(crc << 1) ^ poly) : (T)(crc << 1);
	return crc;
}

template <typename T> struct table256 {
	T t[256];
};

template <typename T> constexpr table256<T> reflected_table(T poly)
{
	table256<T> r{};
	for (unsigned i = 0; i < 256; i++)
		r.t[i] = reflected_entry<T>(poly, i);
	return r;
}

template <typename T> constexpr table256<T> msb_table(T poly)
{
	table256<T> r{};
	for (unsigned i = 0; i < 256; i++)
		r.t[i] = msb_entry<T>(poly, i);
	return r;
}

struct slice8 {
	u32 t[8][256];
};

// Table k holds the CRC of byte i followed by k zero bytes.
constexpr slice8 slice8_reflected(u32 poly)
{
	slice8 r{};
	for (unsigned i = 0; i < 256; i++)
		r.t[0][i] = reflected_entry<u32>(poly, i);
	for (int k = 1; k < 8; k++)
		for (unsigned i = 0; i < 256; i++)
			r.t[k][i] = r.t[0][r.t[k - 1][i] & 0xff] ^ (r.t[k - 1][i] >> 8);
	return r;
}

constexpr u32 bswap32(u32 x)
{
	return (x >> 24) | ((x >> 8) & 0xff00) | ((x << 8) & 0xff0000) | (x << 24);
}

// MSB-first slice-by-8 set with every entry byte-swapped, so that the
// reflected-style loop runs on a byte-swapped register.
constexpr slice8 slice8_be(u32 poly)
{
	slice8 plain{};
	for (unsigned i = 0; i < 256; i++)
		plain.t[0][i] = msb_entry<u32>(poly, i);
	for (int k = 1; k < 8; k++)
		for (unsigned i = 0; i < 256; i++)
			plain.t[k][i] = plain.t[0][plain.t[k - 1][i] >> 24] ^ (plain.t[k - 1][i] << 8);
	slice8 r{};
	for (int k = 0; k < 8; k++)
		for (unsigned i = 0; i < 256; i++)
			r.t[k][i] = bswap32(plain.t[k][i]);
	return r;
}

} // namespace kernel::crc_tables
