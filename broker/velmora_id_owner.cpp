// SPDX-License-Identifier: BSD-3-Clause
// A Mosquitto plugin that admits a client id only under the login that owns
// it (ClientIdRule.h). It decides nothing else: a client whose id is its
// login's own is handed on to the broker's other checks (the password file),
// so loading it never lets in anyone the rest of the configuration refuses.
#include "ClientIdRule.h"

extern "C" {
#include <mosquitto.h>
#include <mosquitto_broker.h>
#include <mosquitto_plugin.h>
}

namespace {

mosquitto_plugin_id_t *pluginId = nullptr;

// Called for every CONNECT before the broker looks for a session under the
// id: a refusal here leaves the session, and the connection that holds it,
// as they are.
int onBasicAuth(int, void *eventData, void *) {
  const auto *event = static_cast<const mosquitto_evt_basic_auth *>(eventData);
  const char *id = mosquitto_client_id(event->client);
  const velmora::ClientIdVerdict verdict = velmora::judgeClientId(event->username, id != nullptr ? id : "");
  if (verdict == velmora::ClientIdVerdict::Allowed) return MOSQ_ERR_PLUGIN_DEFER;
  mosquitto_log_printf(MOSQ_LOG_NOTICE, "velmora_id_owner: refused client id \"%s\" of login \"%s\" from %s: %s",
                       id != nullptr ? id : "", event->username != nullptr ? event->username : "(none)",
                       mosquitto_client_address(event->client), velmora::describe(verdict));
  return MOSQ_ERR_AUTH;
}

}  // namespace

extern "C" {

int mosquitto_plugin_version(int supportedVersionCount, const int *supportedVersions) {
  for (int i = 0; i < supportedVersionCount; ++i)
    if (supportedVersions[i] == 5) return 5;
  return -1;
}

int mosquitto_plugin_init(mosquitto_plugin_id_t *identifier, void **, mosquitto_opt *, int) {
  pluginId = identifier;
  return mosquitto_callback_register(pluginId, MOSQ_EVT_BASIC_AUTH, onBasicAuth, nullptr, nullptr);
}

int mosquitto_plugin_cleanup(void *, mosquitto_opt *, int) {
  return mosquitto_callback_unregister(pluginId, MOSQ_EVT_BASIC_AUTH, onBasicAuth, nullptr);
}

}  // extern "C"
