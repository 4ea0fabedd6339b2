#pragma once
// What the metrics endpoint decides from a request's head alone, before
// anything of a body could be read: the method, the target's length and
// what the head announces about a body.

#include <cstddef>
#include <string>

namespace vtr::metrics {

inline constexpr const char* kMetricsPath = "/metrics";
inline constexpr const char* kHealthPath = "/health";
// Longest request target served (the path; the query is not looked at).
inline constexpr size_t kMaxTargetBytes = 1024;

// Why a request is refused: an HTTP status and a line for the body; status
// 0 when it is not.
struct Refusal {
  int status = 0;
  const char* text = "";
};

class RequestHead {
 public:
  RequestHead(std::string method, std::string path)
      : method_(std::move(method)), path_(std::move(path)) {}

  // One header line of the request, in the order received.
  void add_header(const std::string& name, const std::string& value);

  // In this order: 405 for any method but GET; 400 for a Content-Length
  // that is not one decimal number below 2^63, or is given twice; 413 for
  // a body (a Content-Length above 0, or any Transfer-Encoding); 414 for a
  // path longer than kMaxTargetBytes.
  Refusal refusal() const;

  const std::string& path() const { return path_; }

 private:
  std::string method_;
  std::string path_;
  int content_lengths_ = 0;
  bool content_length_valid_ = true;
  bool announces_body_ = false;
};

}  // namespace vtr::metrics
