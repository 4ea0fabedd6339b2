#include "timeseries_log_text.h"

#include <memory>

namespace {

struct Enough {};

// Keeps the first `limit` bytes written and stops the dump after that.
class BoundedOutput : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  BoundedOutput(std::string& out, std::size_t limit) : out_(out), limit_(limit) {}

  void write_character(char c) override { write_characters(&c, 1); }
  void write_characters(const char* s, std::size_t length) override {
    const std::size_t room = limit_ - out_.size();
    if (length >= room) {
      out_.append(s, room);
      throw Enough{};
    }
    out_.append(s, length);
  }

 private:
  std::string& out_;
  std::size_t limit_;
};

}  // namespace

std::string ts_log_text(const nlohmann::json& value, std::size_t limit) {
  std::string text;
  if (limit == 0) return text;
  try {
    text.reserve(limit < 256 ? limit : 256);
    nlohmann::detail::serializer<nlohmann::json> serializer(
        std::make_shared<BoundedOutput>(text, limit), ' ',
        nlohmann::json::error_handler_t::replace);
    serializer.dump(value, false, false, 0);
  } catch (...) {
    // Enough, or an allocation failure: what was written is the text.
  }
  return text;
}
