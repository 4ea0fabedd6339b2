// The forwarder's metrics as a real Prometheus server scrapes them from a
// running gateway, between a real broker and the time-series service: what
// the counters say the gateway received is what was published, what they say
// it uploaded is what the service received, through an outage of the service
// and its recovery; meanwhile the health page says why the block is not
// healthy, and the MQTT connection stays up.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "../../blocks/testing/timeseries_gateway_test.h"
#include "http_get.h"
#include "mqtt_test_client.h"
#include "prometheus_server.h"

namespace {

using nlohmann::json;
using std::chrono::seconds;
using testing::HasSubstr;

std::string message_for(long long timestamp) {
  const json tag = {{"name", "t" + std::to_string(timestamp % 5)},
                    {"datapoints", {{timestamp, 1.5, 3}}}};
  return json{{"messageId", timestamp}, {"body", {tag}}}.dump();
}

class ForwarderMetricsProcessTest : public vttest::TimeSeriesGatewayTest {
 protected:
  vttest::GatewayOptions gateway_options() const {
    vttest::GatewayOptions options = TimeSeriesGatewayTest::gateway_options(
        gateway_config({{"policy", "store_always"}, {"max_batch_interval", 500}}));
    options.env["metrics_address"] = std::to_string(metrics_port_);
    return options;
  }

  // The scraped value of `metric` for the block.
  std::optional<double> scraped(const std::string& metric) const {
    return prometheus_->query_value(metric + "{block=\"ts\",type=\"TIMESERIES\"}");
  }

  bool scraped_equals(const std::string& metric, double expected) const {
    return prometheus_->wait_for_value(
        metric + "{block=\"ts\",type=\"TIMESERIES\"}",
        [expected](double value) { return value == expected; }, seconds(30));
  }

  void publish(vttest::MqttTestClient& publisher, long long first, int count) {
    for (long long t = first; t < first + count; ++t) publisher.publish(kTopic, message_for(t));
    ASSERT_TRUE(publisher.wait_all_published(seconds(15)));
  }

  int metrics_port_ = vttest::pick_free_tcp_port();
  std::unique_ptr<vttest::PrometheusServer> prometheus_;
};

TEST_F(ForwarderMetricsProcessTest, ScrapedUploadsMatchWhatTheServiceReceivedThroughAnOutage) {
  const auto gateway = start(gateway_options());
  ASSERT_FALSE(HasFailure());
  prometheus_ = std::make_unique<vttest::PrometheusServer>(
      vttest::PrometheusOptions{{"127.0.0.1:" + std::to_string(metrics_port_)}});
  ASSERT_TRUE(prometheus_->wait_for_targets_up()) << prometheus_->log() << gateway->transcript();

  vttest::MqttTestClient publisher(broker_.port());
  ASSERT_TRUE(publisher.wait_connected());
  publish(publisher, 1, 40);
  EXPECT_TRUE(prometheus_->wait_for_value(
      "vantrel_mqtt_connected", [](double v) { return v == 1; }, seconds(30)));
  EXPECT_TRUE(scraped_equals("vantrel_messages_accepted_total", 40)) << gateway->transcript();
  EXPECT_EQ(scraped("vantrel_messages_received_total"), 40);
  ASSERT_TRUE(scraped_equals("vantrel_queue_records", 0));
  ASSERT_TRUE(vttest::wait_until(
      [&] {
        const auto uploaded = scraped("vantrel_batches_uploaded_total");
        return uploaded && *uploaded > 0 && *uploaded == service_.message_count();
      },
      seconds(30)))
      << scraped("vantrel_batches_uploaded_total").value_or(-1) << " uploaded, "
      << service_.message_count() << " received\n"
      << gateway->transcript();

  // The outage: nothing reaches the service, the batches wait on disk.
  service_.stop();
  publish(publisher, 100, 40);
  ASSERT_TRUE(prometheus_->wait_for_value(
      "vantrel_batches_retried_total{block=\"ts\"}", [](double v) { return v >= 2; }, seconds(30)))
      << gateway->transcript();
  EXPECT_TRUE(prometheus_->wait_for_value(
      "vantrel_queue_records{block=\"ts\"}", [](double v) { return v > 0; }, seconds(30)));
  EXPECT_TRUE(vttest::wait_until(
      [&] {
        const auto health = vttest::http_get(metrics_port_, "/health");
        return health && health->status == 503 &&
               health->body.find("back-off in force") != std::string::npos;
      },
      seconds(30)))
      << gateway->transcript();

  EXPECT_TRUE(scraped_equals("vantrel_messages_received_total", 80));
  EXPECT_EQ(scraped("vantrel_messages_accepted_total"), 80);

  service_.start();
  ASSERT_TRUE(scraped_equals("vantrel_queue_records", 0)) << gateway->transcript();
  // Every batch the counters call uploaded reached the service once, and
  // nothing else did.
  ASSERT_TRUE(vttest::wait_until(
      [&] {
        const auto batches = scraped("vantrel_batches_uploaded_total");
        const auto bytes = scraped("vantrel_uploaded_bytes_total");
        const auto closed = scraped("vantrel_batches_closed_total");
        return batches && bytes && *batches == service_.message_count() &&
               *bytes == service_.byte_count() && closed == batches;
      },
      seconds(30)))
      << "service: " << service_.message_count() << " messages, " << service_.byte_count()
      << " bytes\n"
      << gateway->transcript();
  EXPECT_EQ(scraped("vantrel_batches_dropped_total"), 0);
  EXPECT_EQ(scraped("vantrel_batches_split_total"), 0);
  EXPECT_EQ(prometheus_->query_value("sum(vantrel_messages_rejected_total{block=\"ts\"})"), 0);
  EXPECT_EQ(prometheus_->query_value("vantrel_mqtt_connected"), 1);
  EXPECT_TRUE(vttest::wait_until(
      [&] {
        const auto health = vttest::http_get(metrics_port_, "/health");
        return health && health->status == 200;
      },
      seconds(30)));

  gateway->signal(SIGTERM);
  const auto status = gateway->wait_exit();
  ASSERT_TRUE(status) << gateway->transcript();
  EXPECT_TRUE(status->exited_with(0)) << gateway->transcript();
}

}  // namespace
