// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <cstdint>

// The whole content of the segment "TestSegment": four 32-bit signed
// integers in native byte order, copied to and from the segment as raw bytes.
struct CounterRecord {
  std::int32_t element[4];
};

static_assert(sizeof(CounterRecord) == 16, "the segment holds exactly one 16-byte record");

// The record's layout as the writer declares it in the segment, and the
// reader checks it: a change to the record changes this number.
constexpr std::uint32_t kCounterRecordLayout = 1;

// The record for counter value n: n, n*n, n*n*n and n*n*n again. The
// products wrap modulo 2^32; they are formed on unsigned values because
// signed overflow is undefined, and read back as two's complement.
inline CounterRecord makeCounterRecord(std::int32_t n) {
  const std::uint32_t value = static_cast<std::uint32_t>(n);
  const std::uint32_t square = value * value;
  const std::uint32_t cube = square * value;
  return {{n, static_cast<std::int32_t>(square), static_cast<std::int32_t>(cube), static_cast<std::int32_t>(cube)}};
}

// The counter after n: one more, and -2147483648 after 2147483647.
inline std::int32_t nextCounter(std::int32_t n) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(n) + 1u);
}
