// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <string>
#include <sys/stat.h>

namespace safefile {

// The new content, being written beside the target. A run that ends before
// replace() leaves nothing of it behind.
class NewFile {
public:
  NewFile() = default;
  ~NewFile();
  NewFile(const NewFile &) = delete;
  NewFile &operator=(const NewFile &) = delete;

  // Creates the file in `directory`, which stays open and is closed with it.
  bool create(int directory);

  int descriptor() const { return fd_; }

  // The owner, group, permission bits and access control list of the file
  // it replaces, open as `oldFile`.
  bool takeOver(const struct stat &old, int oldFile);

  // Replaces `base` in the directory with the written file, once that file
  // is on disk. `base` must still be the file `replaced`
  // describes (with none, still no file at all): a name turned meanwhile to
  // another file, a device say, is not replaced.
  bool replace(const std::string &base, const struct stat *replaced);

private:
  bool giveName();

  int dir_ = -1;
  int fd_ = -1;
  std::string name_;
  bool named_ = false;
};

}  // namespace safefile
