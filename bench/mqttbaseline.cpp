// SPDX-License-Identifier: BSD-3-Clause
// The least a program can do to carry lines between two hosts over MQTT,
// written straight on libmosquitto: the baseline of the events benchmark.
//
//   mqttbaseline pub HOST PORT TOPIC   publishes each line of standard input
//                                      (QoS 1), ends once all are acknowledged
//   mqttbaseline sub HOST PORT TOPIC   prints each message's payload as a line

#include <mosquitto.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

namespace {

std::atomic<long> acknowledged{0};

void printMessage(mosquitto *, void *, const mosquitto_message *message) {
  std::fwrite(message->payload, 1, message->payloadlen, stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void subscribeOnConnect(mosquitto *client, void *topic, int rc) {
  if (rc == 0) mosquitto_subscribe(client, nullptr, static_cast<const char *>(topic), 1);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 5 || (std::strcmp(argv[1], "pub") != 0 && std::strcmp(argv[1], "sub") != 0)) {
    std::fprintf(stderr, "usage: mqttbaseline pub|sub HOST PORT TOPIC\n");
    return 2;
  }
  const bool publishing = std::strcmp(argv[1], "pub") == 0;
  char *topic = argv[4];
  mosquitto_lib_init();
  mosquitto *client = mosquitto_new(nullptr, true, topic);
  mosquitto_publish_callback_set(client, [](mosquitto *, void *, int) { ++acknowledged; });
  if (!publishing) {
    mosquitto_connect_callback_set(client, subscribeOnConnect);
    mosquitto_message_callback_set(client, printMessage);
  }
  if (mosquitto_connect(client, argv[2], std::atoi(argv[3]), 10) != MOSQ_ERR_SUCCESS) {
    std::fprintf(stderr, "mqttbaseline: cannot connect to %s port %s\n", argv[2], argv[3]);
    return 1;
  }
  if (!publishing) return mosquitto_loop_forever(client, -1, 1) == MOSQ_ERR_SUCCESS ? 0 : 1;

  mosquitto_loop_start(client);
  std::ios::sync_with_stdio(false);
  std::string line;
  long sent = 0;
  while (std::getline(std::cin, line)) {
    mosquitto_publish(client, nullptr, topic, static_cast<int>(line.size()), line.data(), 1, false);
    ++sent;
  }
  while (acknowledged < sent) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  mosquitto_disconnect(client);
  mosquitto_loop_stop(client, false);
  mosquitto_destroy(client);
  mosquitto_lib_cleanup();
  return 0;
}
