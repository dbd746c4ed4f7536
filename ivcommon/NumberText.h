// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <Inventor/SoOutput.h>

namespace ivcommon {

// An output that writes the numbers of an ASCII scene with std::to_chars,
// character for character as the library's own SoOutput writes them: reals
// as "%.Ng" (N = 8 for single and 16 for double precision by default;
// setFloatPrecision(p) makes them min(max(p, 0), 8) and 2p), with an
// exponent of at least three digits ("1e-007"), signed integers as "%d" and
// unsigned ones as "0x%x".
// The library makes each of these with the C library's printf machinery and
// a string of its own, which is most of what writing an ASCII model costs;
// to_chars with a precision is defined as printf's %.*g in the C locale, so
// the text is the same, whatever locale the program runs in, at a fraction
// of the cost. Binary output, strings and everything else are the library's.
//
// Hand it to the write action: SoWriteAction writer(&output).
class NumberTextOutput : public SoOutput {
public:
  NumberTextOutput() = default;

  void setFloatPrecision(const int precision) override;

  using SoOutput::write;
  void write(const int i) override;
  void write(const unsigned int i) override;
  void write(const short s) override;
  void write(const unsigned short s) override;
  void write(const float f) override;
  void write(const double d) override;

private:
  int floatDigits = 8;
  int doubleDigits = 16;
  bool libraryText = false;  // a precision the library is left to make sense of
};

// The text the library writes for a real at `digits` significant digits
// ("%.*g", the exponent widened to three digits), put at `text`, which has
// room for kRealTextRoom characters (the longest such text of a double, its
// exact value, is under 800); returns the end of the text, which is not
// terminated.
constexpr int kRealTextRoom = 1024;
char *realText(char *text, double value, int digits);

}  // namespace ivcommon
