// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <string>

namespace velmora {

// A broker that keeps client ids to their logins (the shipped plugin)
// admits a login under "<login>--<a name of the process's own>" only, the
// owner read at the last "--". So a process that logs in uses its name
// behind its login's prefix, on every connection it makes.

// The user name this process logs in with (VELMORA_MQTT_USERNAME), empty
// for none.
std::string brokerLogin();

// `name` as the client id of `login`: unchanged without a login or when it
// is that login's already; else behind "<login>--", with every run of
// hyphens in it made one and none leading, so that the last "--" stays
// the login's.
std::string underLogin(const std::string &login, const std::string &name);

}  // namespace velmora
