// SPDX-License-Identifier: BSD-3-Clause
#include "Outbox.h"

#include <utility>

namespace velmora {

// Keeps the event and byte counts in step with the queue as messages enter and leave; push adds
// first and trims afterwards, so the counts include the newcomer.
size_t Outbox::push(Message message) {
  const bool control = message.control;
  bytes_ += sizeOf(message);
  if (control) ++controls_;
  messages_.push_back(std::move(message));
  size_t dropped = 0;
  // The size check spares the message just added, so an event larger than maxBytes_ still stays,
  // alone.
  while (!control && messages_.size() > 1 && (events() > maxEvents_ || bytes_ > maxBytes_)) {
    const Message &oldest = messages_.front();
    bytes_ -= sizeOf(oldest);
    if (oldest.control)
      --controls_;
    else
      ++dropped;
    messages_.pop_front();
  }
  return dropped;
}

Outbox::Message Outbox::take() {
  Message message = std::move(messages_.front());
  messages_.pop_front();
  bytes_ -= sizeOf(message);
  if (message.control) --controls_;
  return message;
}

void Outbox::putBack(Message message) {
  bytes_ += sizeOf(message);
  if (message.control) ++controls_;
  messages_.push_front(std::move(message));
}

}  // namespace velmora
