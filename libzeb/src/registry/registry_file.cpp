// RegistryFile as an in-memory store: planes, rules, lookups and dump.
#include <zeb/registry.h>

#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include <zeb/redaction.h>
#include <zeb/url.h>

#include "registry/json_text.h"
#include "registry/pattern_cost.h"
#include "registry/registry_load.h"

namespace zeb {

namespace {

// Compiling and matching an expression recurses about once per character of
// the pattern, so patterns are bounded like references.
constexpr std::size_t kMaxPatternLength = kMaxNodeRefLength;

constexpr const char* kDefaultDocument =
    R"({"info":{"file_version":1.0},"config":{},"mapping":[]})";

std::string text_or_empty(const char* text) { return text != nullptr ? text : ""; }

}  // namespace

NodeEntry::~NodeEntry() = default;

RFNodeRule::~RFNodeRule() = default;

int RFNodeRule::map_reference(const char* ref, char* out, std::size_t size) {
  if (ref == nullptr || out == nullptr) return 0;
  // A long reference is refused whole: a cut one would name another target,
  // and the expression engine recurses once per character.
  const std::size_t length = strnlen(ref, kMaxNodeRefLength);
  if (length >= kMaxNodeRefLength) return 0;
  if (content_rewrite.empty()) {
    if (length + 1 > size) return 0;
    std::memcpy(out, ref, length + 1);
    return -1;
  }
  const std::string rewritten =
      std::regex_replace(std::string(ref, length), regex, content_rewrite);
  if (rewritten.size() + 1 > size) return 0;
  std::memcpy(out, rewritten.c_str(), rewritten.size() + 1);
  return 1;
}

Registry::~Registry() = default;

RegistryFile::RegistryFile() : RegistryFile(nullptr, nullptr) {}

RegistryFile::RegistryFile(const char* path) : RegistryFile(nullptr, path) {}

RegistryFile::RegistryFile(const char* log_name, const char* path)
    : log_name(text_or_empty(log_name)), path(text_or_empty(path)) {
  make_default_registry();
  init_log();
}

RegistryFile::~RegistryFile() {
  rules.clear();
  reg.reset();
}

void RegistryFile::make_default_registry() {
  reg = std::make_unique<nlohmann::json>(nlohmann::json::parse(kDefaultDocument));
}

LogHandle RegistryFile::init_log() {
  log = get_log_safe(log_name.c_str());
  return log;
}

int RegistryFile::add_plane(const char* plane_id, const char* config_json) {
  if (plane_id == nullptr) {
    log_error(log, "ERROR: NULL plane id in add_plane");
    return 0;
  }
  if (config_json == nullptr) {
    log_error(log, "ERROR: Missing required transport address");
    return 0;
  }
  nlohmann::json config = parse_json_bounded(config_json);
  if (!check(config, "transport_addr")) {
    log_error(log, "ERROR: Missing required transport address");
    return 0;
  }
  (*reg)["config"][plane_id] = std::move(config);
  return 1;
}

void RegistryFile::fill_rule(RFNodeRule& rule, const nlohmann::json& configs,
                             const std::string& plane_id) {
  const nlohmann::json plane = configs.at(plane_id);
  const std::string address = plane.at("transport_addr").get<std::string>();
  const Url url(address);
  rule.plane_id = plane_id;
  rule.scheme = url.scheme();
  rule.transport_addr = address;
  if (rule.node_ref.size() >= kMaxPatternLength) {
    throw std::length_error("Pattern of " + std::to_string(rule.node_ref.size()) +
                            " characters is too long");
  }
  // The engine backtracks: a pattern that could keep it busy for long is
  // refused before it is compiled (compiling a large one takes long too).
  const PatternCost cost = check_pattern_cost(rule.node_ref);
  if (cost.verdict == PatternCost::Verdict::kUnbounded) {
    throw std::invalid_argument("Pattern \"" + rule.node_ref + "\" is refused: " + cost.problem);
  }
  rule.regex = std::regex(rule.node_ref, std::regex::ECMAScript);
  if (cost.verdict == PatternCost::Verdict::kUnread) {
    throw std::invalid_argument("Pattern \"" + rule.node_ref +
                                "\" is refused: its matching time cannot be bounded");
  }
  rule.options = compact_json(plane);
}

int RegistryFile::append_rule(const char* plane_id, int match_methods, const char* node_ref,
                              const char* content_rewrite) {
  if (plane_id == nullptr) {
    log_error(log, "Bad plane ID for rule append");
    return 0;
  }
  if (node_ref == nullptr) {
    log_error(log, "Bad node reference for rule append");
    return 0;
  }
  try {
    const auto configs = reg->find("config");
    if (configs == reg->end() || !check(*configs, plane_id)) {
      log_error(log, "Unknown plane: \"%s\" can't add mapping", plane_id);
      return 0;
    }
    auto rule = std::make_unique<RFNodeRule>(node_ref);
    fill_rule(*rule, *configs, plane_id);
    rule->match_methods = match_methods;
    rule->content_rewrite = text_or_empty(content_rewrite);
    refuse_costly_rewrite(*rule);
    rules.push_back(std::move(rule));
    return 1;
  } catch (const std::exception& e) {
    log_error(log, "Unable to add mapping rule\nException: %s",
              redact_exception_message(e.what()).c_str());
    return 0;
  }
}

RegStatus RegistryFile::lookup_node(int mask, const char* node_ref, NodeEntry** entry) const {
  if (entry == nullptr) return NODE_NOT_FOUND;
  *entry = nullptr;
  if (node_ref == nullptr) {
    log_warn(log, "RegistryFile::lookup_node : NULL node_ref, not found by default");
    return NODE_NOT_FOUND;
  }
  log_debug(log, "RegistryFile::lookup_node : \"%s\"", node_ref);
  const std::size_t length = strnlen(node_ref, kMaxNodeRefLength);
  if (length >= kMaxNodeRefLength) return NODE_NOT_FOUND;
  for (const auto& rule : rules) {
    if ((mask & rule->match_methods) == 0) continue;
    if (std::regex_match(node_ref, node_ref + length, rule->regex)) {
      *entry = rule.get();
      return NODE_FOUND;
    }
  }
  return NODE_NOT_FOUND;
}

std::string RegistryFile::dump() const {
  nlohmann::json parsed_rules = nlohmann::json::array();
  for (const auto& rule : rules) {
    parsed_rules.push_back({{"plane", rule->plane_id},
                            {"match_methods", rule->match_methods},
                            {"transport_addr", redact_text(rule->transport_addr)},
                            {"node_ref", rule->get_node_ref()},
                            {"content_rewrite", rule->content_rewrite}});
  }
  const nlohmann::json description = {{"full_reg", redact_json(*reg)},
                                      {"rule_count", rules.size()},
                                      {"parsed_rules", std::move(parsed_rules)}};
  return compact_json(description);
}

}  // namespace zeb
