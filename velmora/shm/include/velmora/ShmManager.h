// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <string>

namespace velmora {

class ShMem;

// The framework's shared memory: named segments that processes on this
// machine exchange bytes through (POSIX shared memory).
//
// A segment's system-wide name is
//     /<VELMORA_SHM_PREFIX>velmora-<port>-<name>
// so managers initialised with different ports never meet, and the optional
// environment prefix (read by init) keeps test runs apart from each other
// and from running programs. On Linux the segment shows up as a file of that
// name in /dev/shm and is removed with rm or shm_unlink.
//
// Any process able to open a segment is trusted with it: it can read and
// forge the bytes and upset the writers' lock. So an existing object is used
// only when it is a regular file owned by our effective user with no
// permissions for group or others; anything else under the name is refused,
// left as it is, and reported with its owner, its mode and the command that
// removes it.
//
// Reports of calls that programs repeat while they wait (getSegment) are
// made once per change of what is found, not once per call.
class ShmManager {
public:
  // Serves the segments of `host` on `port`. Only this machine is served:
  // "localhost", "127.0.0.1", "::1" or this machine's own host name. Any
  // other host, a port outside 1..65535 or an unusable prefix is reported
  // and leaves the manager handing out no segments. Returns whether
  // segments are served.
  static bool init(const std::string &host, int port);

  // Creates the segment `name` of `size` usable bytes, zero-filled and
  // readable and writable by the owner only, with its memory reserved: when
  // /dev/shm has no room for it, creation fails and leaves nothing behind.
  // A segment of ours that already exists is left as it is, whatever its
  // size, and counts as success.
  // `wait` is the longest time, in microseconds, to wait for an existing
  // segment that another process is still setting up; one that is still not
  // ready after that is reported and gives false. Names that are empty,
  // longer than maxNameLength or contain '/', and sizes outside
  // 1..maxSegmentSize are refused with a message.
  static bool createSegment(const std::string &name, int size, int wait);

  // The handle of the segment `name`, or null while it does not exist or is
  // not fully set up yet. The same name gives the same handle as long as its
  // object lasts; once that was removed or resized, the name is looked up
  // afresh. The manager owns every handle and keeps it mapped for the rest
  // of the process, exit included. `wait` becomes the
  // handle's bound, in microseconds, on how long a write waits for the
  // segment's lock and a read retries against busy writers.
  static ShMem *getSegment(const std::string &name, int wait);

  // The system-wide name of the segment `name` under the current settings,
  // with its leading '/'; empty when the manager serves nothing.
  static std::string systemName(const std::string &name);

  static constexpr int maxNameLength = 128;
  static constexpr int maxSegmentSize = 256 * 1024 * 1024;
};

}  // namespace velmora
