// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <string>

namespace velmora {

// The MQTT topics remote events travel on. Every host name and event type
// fills exactly one topic level: bytes other than ASCII letters, digits and
// "-._~" are written as %XX (upper-case hex), so "/", "+", "#", NUL or
// anything else a user types can never add a level or act as a wildcard.
//
//   velmora/v1/event/<origin host>/<type>            an event; the payload is
//                                                    the event's bytes
//   velmora/v1/link/<importer>/<type>/<source host>  retained; "1" while the
//                                                    importer takes the source's
//                                                    events of the type
//   velmora/v1/event/<origin host>/<type>/mark/<source>
//                                     retained; the source's high-water mark
//                                     (see HighWaterMark.h), under its events
//                                     so that whoever may read or write
//                                     those may do the same with it
namespace RemoteTopics {

std::string encodeLevel(const std::string &text);
// False for anything encodeLevel cannot have written.
bool decodeLevel(const std::string &level, std::string &text);

std::string eventTopic(const std::string &originHost, const std::string &eventType);
std::string linkTopic(const std::string &importer, const std::string &eventType, const std::string &sourceHost);
// Splits an event topic; false for any other topic.
bool parseEventTopic(const std::string &topic, std::string &originHost, std::string &eventType);

std::string markTopic(const std::string &originHost, const std::string &eventType, const std::string &source);
// Matches the marks of every source of `originHost`'s events of `eventType`.
std::string markFilter(const std::string &originHost, const std::string &eventType);
// Matches the marks one source keeps of every type of its host.
std::string ownMarksFilter(const std::string &originHost, const std::string &source);
// Splits a mark topic; false for any other topic.
bool parseMarkTopic(const std::string &topic, std::string &originHost, std::string &eventType, std::string &source);

// Matches every link `importer` holds.
std::string linkFilter(const std::string &importer);
// Splits a topic matched by linkFilter(importer); false for any other topic.
bool parseLinkTopic(const std::string &topic, const std::string &importer, std::string &eventType,
                    std::string &sourceHost);

// A name as messages show it: control characters escaped, so that a name
// from a link or a command line cannot fake further tracer lines, and cut
// after 200 bytes, so that what follows it stays visible.
std::string shownName(const std::string &text);

}  // namespace RemoteTopics

}  // namespace velmora
