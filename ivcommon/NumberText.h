// SPDX-License-Identifier: BSD-3-Clause
#pragma once

// While one of these is alive, the library's text for a single number ("%d"
// with one int; "%g" or "%.Ng" with one finite double, in a locale whose
// decimal point is '.') is made by std::to_chars instead of the C library's
// printf machinery. The text is the same character for character (to_chars
// with a precision is defined as printf's %.*g in the C locale); it costs a
// fraction of the time, where printf's is most of what writing an ASCII model
// costs. Every other format, and every call outside such a scope, goes to the
// C library as it is.
class NumberTextShortcut {
public:
  NumberTextShortcut();
  ~NumberTextShortcut();
  NumberTextShortcut(const NumberTextShortcut &) = delete;
  NumberTextShortcut &operator=(const NumberTextShortcut &) = delete;
};
