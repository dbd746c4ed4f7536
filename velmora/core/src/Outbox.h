// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "BrokerLink.h"

#include <cstddef>
#include <deque>

namespace velmora {

// What waits for the broker, oldest first, within a bound in events and in
// bytes. Beyond it the oldest events go (a poster that may wait for room
// waits before it adds). A control message (a marker, a mark: a few bytes,
// at most one a second) counts in neither bound and never pushes an event
// out; what goes back to the head after a loss is never bounded either,
// as it was taken in already.
class Outbox {
public:
  using Message = BrokerLink::Message;

  Outbox(size_t maxEvents, size_t maxBytes) : maxEvents_(maxEvents), maxBytes_(maxBytes) {}

  // Whether an event of `bytes` (topic and payload) would find no room.
  bool full(size_t bytes) const { return events() >= maxEvents_ || bytes_ + bytes > maxBytes_; }
  // Adds at the back; the events dropped from the front to make room.
  size_t push(Message message);
  // The oldest; the outbox must not be empty.
  Message take();
  // Back to the head, as the oldest.
  void putBack(Message message);

  bool empty() const { return messages_.empty(); }
  size_t events() const { return messages_.size() - controls_; }
  size_t bytes() const { return bytes_; }

private:
  static size_t sizeOf(const Message &message) { return message.topic.size() + message.payload.size(); }

  size_t maxEvents_, maxBytes_;
  std::deque<Message> messages_;
  size_t controls_ = 0;
  size_t bytes_ = 0;
};

}  // namespace velmora
