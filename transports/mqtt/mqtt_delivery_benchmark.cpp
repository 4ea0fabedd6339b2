// The transport's own cost per received message, without network or broker:
// what the network thread does between libmosquitto handing over a message
// and the subscriber getting its record (subscription lookup, the record, the
// payload taken over or copied). 131-byte payloads, as the cloud blocks
// receive them. allocs_per_msg counts the heap allocations of the hand-over
// alone; the payload block libmosquitto would make is not counted.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "mqtt_delivery.h"
#include "testing/counted_allocations.h"

namespace {

constexpr std::size_t kPayloadBytes = 131;

void free_record(const char*, const char*, zeb::Msg* msg, void*) {
  benchmark::DoNotOptimize(msg->data[0]);
  std::free(msg->data);
  delete msg;
}

// `filters` subscriptions on the connection; the message matches one of them.
void subscribe(zebt_mqtt::MqttDelivery& delivery, int filters) {
  for (int i = 1; i < filters; ++i) {
    const std::string filter = "site/" + std::to_string(i) + "/+";
    delivery.add_subscription(filter.c_str(), free_record, nullptr);
  }
  delivery.add_subscription("site/0/#", free_record, nullptr);
}

void report_allocations(benchmark::State& state, long allocations) {
  state.counters["allocs_per_msg"] =
      static_cast<double>(allocations) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
}

// As from libmosquitto: the payload is a block of its own, which the record
// takes over.
void BM_DeliverOneMessage(benchmark::State& state) {
  void* log = zeb::get_log_safe(nullptr);
  zebt_mqtt::MqttDelivery delivery(nullptr, &log, false, {});
  subscribe(delivery, static_cast<int>(state.range(0)));
  std::string topic = "site/0/temperature";
  const std::string payload(kPayloadBytes, 'p');
  mosquitto_message message{};
  message.topic = topic.data();
  message.payloadlen = static_cast<int>(payload.size());
  long allocations = 0;
  for (auto _ : state) {
    // What libmosquitto does around the callback.
    message.payload = std::calloc(kPayloadBytes + 1, 1);
    std::memcpy(message.payload, payload.data(), kPayloadBytes);
    const long before = counted_allocations::total();
    counted_allocations::count_on_this_thread(true);
    delivery.receive_taking_payload(message.topic, message);
    counted_allocations::count_on_this_thread(false);
    allocations += counted_allocations::total() - before;
    std::free(message.payload);
  }
  report_allocations(state, allocations);
}

// A payload that is not the message's own (as held messages are): copied.
void BM_DeliverOneBorrowedPayload(benchmark::State& state) {
  void* log = zeb::get_log_safe(nullptr);
  zebt_mqtt::MqttDelivery delivery(nullptr, &log, false, {});
  subscribe(delivery, static_cast<int>(state.range(0)));
  std::string topic = "site/0/temperature";
  std::string payload(kPayloadBytes, 'p');
  mosquitto_message message{};
  message.topic = topic.data();
  message.payload = payload.data();
  message.payloadlen = static_cast<int>(payload.size());
  const long before = counted_allocations::total();
  counted_allocations::count_on_this_thread(true);
  for (auto _ : state) {
    delivery.receive(message.topic, message);
  }
  counted_allocations::count_on_this_thread(false);
  report_allocations(state, counted_allocations::total() - before);
}

BENCHMARK(BM_DeliverOneMessage)->Arg(1)->Arg(4)->Arg(16);
BENCHMARK(BM_DeliverOneBorrowedPayload)->Arg(1)->Arg(4)->Arg(16);

}  // namespace

BENCHMARK_MAIN();
