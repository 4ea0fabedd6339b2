#pragma once
// URL value of the data-plane client library: holds a URL text and, once
// parsed, its parts. Parsing is lazy: the first getter of a part parses the
// text; the getter of the text composes it again from the parts when they
// have changed since.

#include <cstdint>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

class Url {
 public:
  // One query entry, decoded.
  struct KeyVal {
    std::string key;
    std::string val;
  };

  // A text that is not a valid URL, or a setter argument that is refused.
  class parse_error : public std::invalid_argument {
   public:
    explicit parse_error(const std::string& message) : std::invalid_argument(message) {}
    ~parse_error() override;
  };

  // Parts that cannot be written as one URL text.
  class build_error : public std::runtime_error {
   public:
    explicit build_error(const std::string& message) : std::runtime_error(message) {}
    ~build_error() override;
  };

  explicit Url(std::string url = std::string()) : url_(std::move(url)) {}
  Url(const Url&) = default;
  Url(Url&&) noexcept = default;
  Url& operator=(const Url& other) { return assign(other); }
  Url& operator=(Url&& other) noexcept { return assign(std::move(other)); }
  ~Url() = default;

  // Getters of the parts parse the text first when needed (may throw
  // parse_error); url() composes the text first when needed (may also
  // throw build_error).
  const std::string& scheme() const { return parsed_part(scheme_); }
  const std::string& user_info() const { return parsed_part(user_info_); }
  const std::string& host() const { return parsed_part(host_); }
  const std::string& port() const { return parsed_part(port_); }
  const std::string& path() const { return parsed_part(path_); }
  const std::vector<KeyVal>& query() const { return parsed_part(query_); }
  const std::string& fragment() const { return parsed_part(fragment_); }
  // -1 no authority, 0 registered name, 4 IPv4, 6 IPv6, otherwise the
  // version of an IPvFuture literal.
  std::int8_t ip_v() const { return parsed_part(ip_v_); }
  const std::string& url() const {
    if (!built_) build_url();
    return url_;
  }

  // Setters validate their argument, parse the text first when needed and
  // throw parse_error without changing anything on failure.
  Url& scheme(const std::string& scheme);
  Url& user_info(const std::string& user_info);
  Url& host(const std::string& host, unsigned char ip_v = 0);
  Url& port(const std::string& port);
  Url& path(const std::string& path);
  Url& fragment(const std::string& fragment);

  void parse_url() const;
  void build_url() const;
  std::ostream& output(std::ostream& out) const;

  Url& assign(const Url& other);
  Url& assign(Url&& other) noexcept;
  Url& clear();

 private:
  template <typename Part>
  const Part& parsed_part(const Part& part) const {
    if (!parsed_) parse_url();
    return part;
  }
  void ensure_parsed() const {
    if (!parsed_) parse_url();
  }
  // Empties every part and the text; both are then current.
  void reset() const;

  mutable std::string scheme_;
  mutable std::string user_info_;
  mutable std::string host_;
  mutable std::string port_;
  mutable std::string path_;
  mutable std::vector<KeyVal> query_;
  mutable std::string fragment_;
  mutable std::string url_;
  mutable bool parsed_ = false;
  mutable bool built_ = false;
  mutable std::int8_t ip_v_ = -1;
};

namespace zeb {

// The pieces of `text` between delimiters, in order; empty pieces are dropped.
std::vector<std::string> split(const std::string& text, char delimiter);

}  // namespace zeb
