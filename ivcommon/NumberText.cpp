// SPDX-License-Identifier: BSD-3-Clause
#include "NumberText.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <langinfo.h>
#include <type_traits>

namespace ivcommon {

namespace {

// Writes `[begin, end)` as the library writes text in ASCII.
void writeText(SoOutput &output, char *begin, char *end) {
  *end = '\0';
  output.write(static_cast<const char *>(begin));
}

// to_chars writes the C locale's point; in a locale with another one the
// library's text has that, and the library is left to write it.
bool decimalPointIsDot() {
  const char *radix = nl_langinfo(RADIXCHAR);
  return radix[0] == '.' && radix[1] == '\0';
}

}  // namespace

char *realText(char *text, double value, int digits) {
  char *end = nullptr;
  if (std::isfinite(value)) {
    const std::to_chars_result made =
        std::to_chars(text, text + kRealTextRoom, value, std::chars_format::general, digits);
    if (made.ec == std::errc()) end = made.ptr;
  }
  if (!end) {
    // Infinities and NaNs, spelled as the C library spells them.
    const int length = snprintf(text, kRealTextRoom, "%.*g", digits, value);
    return text + std::clamp(length, 0, kRealTextRoom - 1);
  }
  // The library widens the exponent to at least three digits, as another
  // platform's C library writes it.
  char *exponent = std::find(text, end, 'e');
  if (exponent == end) return end;
  char *digitsStart = exponent + 2;  // past the sign, which %g always writes
  const long width = end - digitsStart;
  if (width >= 3) return end;
  const long missing = 3 - width;
  std::memmove(digitsStart + missing, digitsStart, static_cast<size_t>(width));
  std::memset(digitsStart, '0', static_cast<size_t>(missing));
  return end + missing;
}

void NumberTextOutput::setFloatPrecision(const int precision) {
  SoOutput::setFloatPrecision(precision);
  libraryText = precision < 0;
  floatDigits = std::clamp(precision, 0, 8);
  doubleDigits = precision * 2;
}

void NumberTextOutput::write(const float f) {
  if (isBinary() || libraryText || !decimalPointIsDot()) return SoOutput::write(f);
  char text[kRealTextRoom + 1];
  writeText(*this, text, realText(text, f, floatDigits));
}

void NumberTextOutput::write(const double d) {
  if (isBinary() || libraryText || !decimalPointIsDot()) return SoOutput::write(d);
  char text[kRealTextRoom + 1];
  writeText(*this, text, realText(text, d, doubleDigits));
}

namespace {

// Signed integers in decimal ("%d"); unsigned ones, as the library writes
// them, in hexadecimal ("0x%x").
template <class Integer>
void writeInteger(NumberTextOutput &output, Integer value) {
  char text[16] = {'0', 'x'};
  char *const first = std::is_signed<Integer>::value ? text : text + 2;
  const int base = std::is_signed<Integer>::value ? 10 : 16;
  const std::to_chars_result made = std::to_chars(first, text + sizeof text - 1, value, base);
  writeText(output, text, made.ptr);
}

}  // namespace

void NumberTextOutput::write(const int i) {
  if (isBinary()) return SoOutput::write(i);
  writeInteger(*this, i);
}

void NumberTextOutput::write(const unsigned int i) {
  if (isBinary()) return SoOutput::write(i);
  writeInteger(*this, i);
}

void NumberTextOutput::write(const short s) {
  if (isBinary()) return SoOutput::write(s);
  writeInteger(*this, s);
}

void NumberTextOutput::write(const unsigned short s) {
  if (isBinary()) return SoOutput::write(s);
  writeInteger(*this, s);
}

}  // namespace ivcommon
