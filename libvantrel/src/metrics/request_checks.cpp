/*
 * Collects the few facts from a request's headers that decide a refusal, then turns them into one
 * status. add_header records and leaves the verdict to refusal, which judges just the headers
 * added so far, so it belongs after the last of them. Headers other than the two named here are
 * ignored.
 */
#include "request_checks.h"

#include <strings.h>

#include <cstdint>
#include <limits>

namespace vtr::metrics {

namespace {

bool same_name(const std::string& name, const char* expected) {
  return strcasecmp(name.c_str(), expected) == 0;
}

// Digits only, at least one, and below 2^63; the value in *length.
bool parse_length(const std::string& text, uint64_t* length) {
  constexpr uint64_t kLimit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (text.empty()) return false;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, so the product can neither pass the limit nor wrap. For
    // 9223372036854775808 (2^63) the last digit is 8, (kLimit - 8) / 10 is 922337203685477579, and
    // value is already 922337203685477580: rejected.
    if (value > (kLimit - digit) / 10) return false;
    value = value * 10 + digit;
  }
  *length = value;
  return true;
}

}  // namespace

void RequestHead::add_header(const std::string& name, const std::string& value) {
  if (same_name(name, "Transfer-Encoding")) {
    announces_body_ = true;
    return;
  }
  if (!same_name(name, "Content-Length")) return;
  ++content_lengths_;
  uint64_t length = 0;
  if (!parse_length(value, &length)) {
    // Nothing sets this back, so a good value later does not make up for a bad one.
    content_length_valid_ = false;
  } else if (length > 0) {
    announces_body_ = true;
  }
}

Refusal RequestHead::refusal() const {
  if (method_ != "GET") return {405, "only GET is served\n"};
  if (content_lengths_ > 1 || !content_length_valid_) return {400, "bad Content-Length\n"};
  if (announces_body_) return {413, "a request body is not accepted\n"};
  if (path_.size() > kMaxTargetBytes) return {414, "request target too long\n"};
  return {};
}

}  // namespace vtr::metrics
