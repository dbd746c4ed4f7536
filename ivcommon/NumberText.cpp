// SPDX-License-Identifier: BSD-3-Clause
#include "NumberText.h"

#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <dlfcn.h>
#include <langinfo.h>

namespace {

std::atomic<int> activeScopes{0};

// The precision of "%g" (6) or "%.Ng"; false for any other format.
bool singleRealFormat(const char *format, int &precision) {
  if (format[0] != '%') return false;
  const char *at = format + 1;
  precision = 6;
  if (*at == '.') {
    ++at;
    precision = 0;
    while (*at >= '0' && *at <= '9') {
      precision = precision * 10 + (*at - '0');
      if (precision > 99) return false;
      ++at;
    }
  }
  return at[0] == 'g' && at[1] == '\0';
}

bool decimalPointIsDot() {
  const char *radix = nl_langinfo(RADIXCHAR);
  return radix[0] == '.' && radix[1] == '\0';
}

}  // namespace

NumberTextShortcut::NumberTextShortcut() { ++activeScopes; }
NumberTextShortcut::~NumberTextShortcut() { --activeScopes; }

// The library formats each real number it writes through its own vsnprintf
// wrapper, which the fortified build turns into this call.
extern "C" int __vsnprintf_chk(char *text, size_t room, int flag, size_t textSize, const char *format,
                               va_list arguments) {
  using Plain = int (*)(char *, size_t, int, size_t, const char *, va_list);
  static const Plain plain = reinterpret_cast<Plain>(dlsym(RTLD_NEXT, "__vsnprintf_chk"));
  int precision = 0;
  if (activeScopes.load(std::memory_order_relaxed) == 0 || room > textSize || !format)
    return plain(text, room, flag, textSize, format, arguments);
  // At most a sign, 99 digits, a point and an exponent of four characters.
  char digits[128];
  std::to_chars_result made{digits, std::errc::invalid_argument};
  va_list copy;
  va_copy(copy, arguments);
  if (strcmp(format, "%d") == 0) {
    made = std::to_chars(digits, digits + sizeof digits, va_arg(copy, int));
  } else if (singleRealFormat(format, precision) && decimalPointIsDot()) {
    const double value = va_arg(copy, double);
    if (std::isfinite(value))
      made = std::to_chars(digits, digits + sizeof digits, value, std::chars_format::general, precision);
  }
  va_end(copy);
  if (made.ec != std::errc()) return plain(text, room, flag, textSize, format, arguments);
  const size_t length = static_cast<size_t>(made.ptr - digits);
  if (room > 0) {
    const size_t kept = length < room ? length : room - 1;
    memcpy(text, digits, kept);
    text[kept] = '\0';
  }
  return static_cast<int>(length);
}
