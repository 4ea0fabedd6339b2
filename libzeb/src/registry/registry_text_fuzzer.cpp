// libFuzzer harness for loading a registry from JSON text (never from a
// path). For every input: loading gives one of the load results and never
// throws; a failed load leaves the default registry; a successful one holds
// rules, dumps valid JSON that counts them, and resolves and maps short
// references within the bounds of the buffer. The input is also tried as a
// plane configuration, and as a rule's pattern: every pattern the expression
// engine compiles is one the cost check reads, and a pattern the registry
// takes is looked up and rewritten with long references made of its own
// characters (the fuzzer's time-out catches one that takes too long).
#include <zeb/registry.h>

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <regex>

#include "registry/pattern_cost.h"
#include "registry/registry_load.h"

namespace {

constexpr const char* kLogName = "registry-fuzz";
constexpr const char* kDefaultDump =
    R"({"full_reg":{"config":{},"info":{"file_version":1.0},"mapping":[]},)"
    R"("parsed_rules":[],"rule_count":0})";
// Short, so that an expression's backtracking stays cheap.
const char* const kReferences[] = {"", "a", "sensors/temp", "timeseriessender", "x/y/z"};

[[noreturn]] void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "registry_text_fuzzer: %s\n  detail: '%s'\n", what, detail.c_str());
  std::abort();
}

void check(bool condition, const char* what, const std::string& detail) {
  if (!condition) fail(what, detail);
}

// Every line goes through formatting, into a discarding sink.
const char* fuzz_logger() {
  static const char* name = [] {
    auto logger =
        std::make_shared<spdlog::logger>(kLogName, std::make_shared<spdlog::sinks::null_sink_mt>());
    logger->set_level(spdlog::level::trace);
    spdlog::register_logger(logger);
    return kLogName;
  }();
  return name;
}

bool is_load_result(int result) {
  return (result >= 1001 && result <= 1003) || (result >= -1009 && result <= -1001);
}

void check_mapping(zeb::NodeEntry& entry, const char* ref) {
  char out[40];
  std::memset(out, '#', sizeof out);
  constexpr std::size_t kSize = sizeof out - 8;
  const int mapped = entry.map_reference(ref, out, kSize);
  check(mapped == -1 || mapped == 0 || mapped == 1, "map_reference result", ref);
  if (mapped != 0) check(std::strlen(out) < kSize, "mapped reference overflows", ref);
  for (std::size_t i = kSize; i < sizeof out; ++i) check(out[i] == '#', "wrote past buffer", ref);
}

void check_loaded(zeb::RegistryFile& registry, const std::string& text) {
  check(!registry.rules.empty(), "loaded without rules", text);
  const auto dump = nlohmann::json::parse(registry.dump());
  check(dump["rule_count"] == registry.rules.size(), "dump miscounts rules", text);
  for (const char* ref : kReferences) {
    for (int mask : {1, 2, 4, 8, 15}) {
      zeb::NodeEntry* entry = nullptr;
      if (registry.lookup_node(mask, ref, &entry) != zeb::NODE_FOUND) continue;
      check(entry != nullptr && (entry->match_methods & mask) != 0, "entry does not serve mask",
            text);
      check_mapping(*entry, ref);
    }
  }
}

void check_text(const std::string& text) {
  zeb::RegistryFile registry(fuzz_logger(), "");
  int result = 0;
  try {
    result = zeb::load_registry_text(registry, text);
  } catch (...) {
    fail("loading threw", text);
  }
  check(is_load_result(result), "unexpected load result", text);
  if (result > 1000) {
    check_loaded(registry, text);
  } else {
    check(registry.rules.empty() && registry.dump() == kDefaultDump, "failed load changed registry",
          text);
  }
}

void check_plane(const std::string& text) {
  zeb::RegistryFile registry(fuzz_logger(), "");
  int added = 0;
  try {
    added = registry.add_plane("plane", text.c_str());
  } catch (const std::exception&) {
    return;
  }
  if (added == 0) return;
  if (registry.append_rule("plane", 15, ".*", nullptr) == 1) {
    zeb::NodeEntry* entry = nullptr;
    check(registry.lookup_node(15, "a", &entry) == zeb::NODE_FOUND, "catch-all rule missed", text);
    check(nlohmann::json::parse(entry->options) == nlohmann::json::parse(text.c_str()),
          "options differ from the plane", text);
  }
  const auto dump = nlohmann::json::parse(registry.dump());
  check(dump["rule_count"] == registry.rules.size(), "dump miscounts rules", text);
}

// Long references made of the pattern's first one or two bytes, with and
// without a last byte no pattern byte stands for: the ones that make a
// backtracking engine try the most. Half the longest length: a pattern
// whose time grows with its square stays well within the fuzzer's time-out,
// one whose time grows faster still passes it.
std::vector<std::string> long_references(const std::string& pattern) {
  constexpr std::size_t kLength = zeb::kMaxNodeRefLength / 2;
  std::vector<std::string> references;
  for (const std::size_t stride : {std::size_t{1}, std::size_t{2}}) {
    std::string reference;
    while (reference.size() < kLength) reference.append(pattern, 0, stride);
    reference.resize(kLength);
    references.push_back(reference);
    references.push_back(reference + "\n");
  }
  return references;
}

bool engine_compiles(const std::string& pattern) {
  try {
    std::regex(pattern, std::regex::ECMAScript);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void check_pattern(const std::string& pattern) {
  if (pattern.empty() || pattern.size() >= zeb::kMaxNodeRefLength ||
      pattern.find('\0') != std::string::npos) {
    return;
  }
  const zeb::PatternCost cost = zeb::check_pattern_cost(pattern);
  // Only a pattern the check read is compiled here: compiling a huge one
  // takes long, which is what the check refuses it for.
  if (cost.verdict == zeb::PatternCost::Verdict::kUnread) {
    check(!engine_compiles(pattern), "the cost check cannot read a valid pattern", pattern);
    return;
  }
  if (cost.verdict != zeb::PatternCost::Verdict::kBounded) return;
  zeb::RegistryFile registry(fuzz_logger(), "");
  if (registry.add_plane("plane", R"({"transport_addr":"x://h"})") != 1) fail("plane", pattern);
  const char* rewrite = pattern.size() % 2 == 0 ? "<$&$1>" : nullptr;
  if (registry.append_rule("plane", 15, pattern.c_str(), rewrite) != 1) return;
  for (const std::string& reference : long_references(pattern)) {
    zeb::NodeEntry* entry = nullptr;
    if (registry.lookup_node(15, reference.c_str(), &entry) != zeb::NODE_FOUND) continue;
    char out[zeb::kMaxNodeRefLength];
    entry->map_reference(reference.c_str(), out, sizeof out);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  check_text(text);
  check_plane(text);
  check_pattern(text);
  return 0;
}
