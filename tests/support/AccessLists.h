// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <string>
#include <sys/acl.h>

// A file's access control list as text ("user::rw-,group::r--,..."), or "no
// list" when it cannot be read.
std::string accessListOf(const std::string &path);

// Gives `path` the list `text` of `type` (ACL_TYPE_ACCESS, or
// ACL_TYPE_DEFAULT for a directory). False when the file system keeps no
// such lists; any other failure is the test's.
bool setAccessList(const std::string &path, acl_type_t type, const char *text);
