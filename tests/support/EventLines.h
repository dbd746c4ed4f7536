// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <string>

// One line of `eventcat listen`: SOURCE, NUMBER and PAYLOAD apart by tabs,
// SOURCE and PAYLOAD with their control bytes and backslashes escaped.
struct HeardEvent {
  std::string source;
  std::string number;  // "-" when unnumbered
  std::string payload;
};

// False for a line that is not three such fields.
bool parseEventLine(const std::string &line, HeardEvent &event);

// The payload of such a line, or the line itself marked as unreadable, so
// that tests written about payloads read a listener as before.
std::string payloadOfEventLine(const std::string &line);
