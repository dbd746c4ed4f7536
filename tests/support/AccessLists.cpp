// SPDX-License-Identifier: BSD-3-Clause
#include "AccessLists.h"

#include <gtest/gtest.h>

#include <cerrno>

std::string accessListOf(const std::string &path) {
  acl_t list = acl_get_file(path.c_str(), ACL_TYPE_ACCESS);
  if (!list) return "no list";
  char *text = acl_to_text(list, nullptr);
  const std::string result = text ? text : "no text";
  acl_free(text);
  acl_free(list);
  return result;
}

bool setAccessList(const std::string &path, acl_type_t type, const char *text) {
  acl_t list = acl_from_text(text);
  EXPECT_NE(list, nullptr) << text;
  if (!list) return true;
  const int set = acl_set_file(path.c_str(), type, list);
  const int error = errno;
  acl_free(list);
  if (set != 0 && error == ENOTSUP) return false;
  EXPECT_EQ(set, 0) << text << ": " << path;
  return true;
}
