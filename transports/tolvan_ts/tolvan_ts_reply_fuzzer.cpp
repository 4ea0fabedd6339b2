// libFuzzer harness for the time-series service's reply (map_reply), with
// every log line formatted into a discarding sink. For every input: nothing
// crashes, throws or recurses past the depth limit; the status is one of
// those an upload may give; a reply nested deeper than the limit is refused
// before it is parsed; and a reply the JSON library reads as an object whose
// "statusCode" is exactly 202 is an accepted upload.
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include <vantrel/util/json_depth.h>
#include <zeb/log_helpers.h>
#include <nlohmann/json.hpp>

#include "tolvan_ts_reply.h"

namespace {

constexpr const char* kLogName = "reply-fuzz";

void require(bool condition) {
  if (!condition) std::abort();
}

zeb::LogHandle fuzz_log() {
  static const zeb::LogHandle handle = [] {
    auto logger =
        std::make_shared<spdlog::logger>(kLogName, std::make_shared<spdlog::sinks::null_sink_mt>());
    logger->set_level(spdlog::level::trace);
    spdlog::register_logger(logger);
    return zeb::get_log_safe(kLogName);
  }();
  return handle;
}

bool is_upload_status(zeb::Status status) {
  return status == zeb::kOk || status == zeb::kBadRequest || status == zeb::kUnauthorized ||
         status == zeb::kPayloadTooLarge || status == zeb::kRemoteError ||
         status == zeb::kInvalidResponse;
}

bool is_exactly_202(const std::string& reply) {
  const nlohmann::json parsed = nlohmann::json::parse(reply, nullptr, false);
  if (!parsed.is_object()) return false;
  const auto code = parsed.find("statusCode");
  return code != parsed.end() && code->is_number_integer() && *code == 202;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string reply(reinterpret_cast<const char*>(data), size);
  const zeb::Status status = tolvan_ts::map_reply(fuzz_log(), reply);
  require(is_upload_status(status));
  if (vtr::json_nesting_depth(reply, vtr::kMaxOutsideJsonDepth) > vtr::kMaxOutsideJsonDepth) {
    require(status == zeb::kInvalidResponse);
  } else if (is_exactly_202(reply)) {
    require(status == zeb::kOk);
  }
  return 0;
}
