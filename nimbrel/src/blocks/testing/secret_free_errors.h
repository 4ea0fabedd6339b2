#pragma once
// The check that a cloud block refuses a configuration without showing a
// secret: each row patches a configuration full of secrets, the block is
// made from it, and neither the error nor any line logged on the way may
// hold one of the secrets.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <exception>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/zeb_test_support.h"

namespace blocktest {

struct ErrorRow {
  std::string patch;  // a JSON merge patch over the configuration
  std::string error;  // a part of the error it must give
};

// `make(config)` builds the block and throws on a refused configuration;
// `after_each()` checks what a refused row must leave behind.
template <typename Make, typename AfterEach>
void expect_errors_without_secrets(const nlohmann::json& secret_config,
                                   const std::vector<std::string>& secrets,
                                   const std::vector<ErrorRow>& rows, Make make,
                                   AfterEach after_each) {
  using testing::HasSubstr;
  using testing::Not;
  for (const ErrorRow& row : rows) {
    SCOPED_TRACE(row.patch);
    zebtest::LogCapture log;
    nlohmann::json block_config = secret_config;
    block_config["log_name"] = log.name();
    block_config.merge_patch(nlohmann::json::parse(row.patch));
    std::string what;
    testing::internal::CaptureStdout();
    try {
      make(block_config);
    } catch (const std::exception& e) {
      what = e.what();
    }
    const std::string output = testing::internal::GetCapturedStdout() + log.text();
    EXPECT_THAT(what, HasSubstr(row.error));
    for (const std::string& secret : secrets) {
      EXPECT_THAT(what, Not(HasSubstr(secret)));
      EXPECT_THAT(output, Not(HasSubstr(secret))) << output;
    }
    after_each();
  }
}

}  // namespace blocktest
