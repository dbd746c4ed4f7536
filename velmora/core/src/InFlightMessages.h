// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "BrokerConnection.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

namespace velmora {

// Messages handed to the MQTT library and not yet acknowledged, by the
// packet id the library gave them. Ids run from 1 to 65535 and then start
// again, so their order is not the order of sending: that is kept apart,
// and what goes back to be sent again after an outage goes in the order it
// was first sent.
class InFlightMessages {
public:
  using Message = BrokerConnection::Message;

  void add(int packetId, Message message) {
    if (message.control) ++controls_;
    byId_[packetId] = {nextOrder_++, std::move(message)};
  }
  // What an acknowledgement was for: an id not in flight (a late or
  // repeated acknowledgement), an event or a control message, which a
  // refusal must not count as a lost event.
  enum class Acknowledged { Unknown, Counted, Control };
  Acknowledged acknowledge(int packetId) {
    auto found = byId_.find(packetId);
    if (found == byId_.end()) return Acknowledged::Unknown;
    const bool control = found->second.second.control;
    if (control) --controls_;
    byId_.erase(found);
    return control ? Acknowledged::Control : Acknowledged::Counted;
  }
  size_t size() const { return byId_.size(); }
  // In flight but for control messages.
  size_t counted() const { return byId_.size() - controls_; }

  // Empties the set: every message but the control ones, oldest sent first.
  std::vector<Message> takeInSendingOrder() {
    std::vector<std::pair<uint64_t, Message>> sent;
    sent.reserve(byId_.size());
    for (auto &entry : byId_)
      if (!entry.second.second.control) sent.push_back(std::move(entry.second));
    byId_.clear();
    controls_ = 0;
    std::sort(sent.begin(), sent.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    std::vector<Message> ordered;
    ordered.reserve(sent.size());
    for (auto &entry : sent) ordered.push_back(std::move(entry.second));
    return ordered;
  }

private:
  uint64_t nextOrder_ = 0;
  size_t controls_ = 0;
  std::map<int, std::pair<uint64_t, Message>> byId_;
};

}  // namespace velmora
