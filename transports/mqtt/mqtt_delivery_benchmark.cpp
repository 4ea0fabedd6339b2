// The transport's own cost per received message, without network or broker:
// what the network thread does between libmosquitto handing over a message
// and the subscriber getting its record (subscription lookup, record and
// payload copy). 131-byte payloads, as the cloud blocks receive them.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "mqtt_delivery.h"

namespace {

void free_record(const char*, const char*, zeb::Msg* msg, void*) {
  benchmark::DoNotOptimize(msg->data[0]);
  std::free(msg->data);
  delete msg;
}

// `filters` subscriptions on the connection; the message matches one of them.
void BM_DeliverOneMessage(benchmark::State& state) {
  void* log = zeb::get_log_safe(nullptr);
  zebt_mqtt::MqttDelivery delivery(nullptr, &log, false, {});
  for (int i = 1; i < state.range(0); ++i) {
    const std::string filter = "site/" + std::to_string(i) + "/+";
    delivery.add_subscription(filter.c_str(), free_record, nullptr);
  }
  delivery.add_subscription("site/0/#", free_record, nullptr);
  std::string topic = "site/0/temperature";
  std::string payload(131, 'p');
  mosquitto_message message{};
  message.topic = topic.data();
  message.payload = payload.data();
  message.payloadlen = static_cast<int>(payload.size());
  for (auto _ : state) {
    delivery.receive(message.topic, message);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_DeliverOneMessage)->Arg(1)->Arg(4)->Arg(16);

}  // namespace

BENCHMARK_MAIN();
