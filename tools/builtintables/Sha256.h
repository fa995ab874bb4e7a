#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// SHA-256 of a byte buffer (FIPS 180-4), as lowercase hex, for the checksum file
// next to the tables.
//
// Threads: a plain function without shared state.
std::string computeSha256Hex(const std::uint8_t* data, std::size_t size);
