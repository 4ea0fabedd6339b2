// A fixture for whole-gateway tests of one TIMESERIES block, named "ts":
// the real gateway between a real mosquitto broker and the websocket
// service on loopback with TLS. The broker logs everything, so that
// "Sending SUBACK" shows when the block's subscription is in place.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "gateway_process.h"
#include "mosquitto_broker.h"
#include "test_certificates.h"
#include "ts_service.h"

namespace vttest {

class TimeSeriesGatewayTest : public testing::Test {
 protected:
  static constexpr const char* kTopic = "site/ts";

  explicit TimeSeriesGatewayTest(const std::string& broker_config = "")
      : service_(TsServiceOptions::secure(certs_)), broker_(broker_options(broker_config)) {
    write_file(token_dir_.file("token"), "test-token");
  }

  // The gateway's configuration: the block subscribes to kTopic at QoS 1 and
  // stores as `store_forward` says.
  nlohmann::json gateway_config(const nlohmann::json& store_forward) const {
    const nlohmann::json block = {
        {"log_level", "info"},
        {"timeseries",
         {{"transport_addr", service_.address("tltss")},
          {"tolvan_zone_id", "zone-1"},
          {"token_file", token_dir_.file("token")},
          {"timeout", 3}}},
        {"mqtt", {{"transport_addr", broker_.address()}, {"topics", {kTopic}}, {"qos", 1}}},
        {"store_forward", store_forward}};
    return {{"blocks", {{"ts", {{"type", "TIMESERIES"}, {"config", block}}}}}};
  }

  GatewayOptions gateway_options(const nlohmann::json& config) const {
    GatewayOptions options;
    options.config_json = config.dump();
    options.env["SSL_CERT_FILE"] = certs_.ca_file();
    options.env["healthcheck_interval"] = "1";
    return options;
  }

  // Starts the gateway and waits until its subscription is in place.
  std::unique_ptr<GatewayProcess> start(const GatewayOptions& options) {
    const size_t subacks = broker_.count_log_lines("Sending SUBACK");
    auto gateway = std::make_unique<GatewayProcess>(options);
    EXPECT_TRUE(broker_.wait_for_log_count("Sending SUBACK", subacks + 1))
        << gateway->transcript() << broker_.log();
    return gateway;
  }

  TestCertificates certs_;
  TsService service_;
  MosquittoBroker broker_;
  TempDir token_dir_;

 private:
  static BrokerOptions broker_options(const std::string& extra) {
    BrokerOptions options;
    options.extra_config = "log_type all\n" + extra;
    return options;
  }
};

}  // namespace vttest
