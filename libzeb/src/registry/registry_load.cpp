// Loading a RegistryFile from a JSON registry file or from JSON text.
#include "registry/registry_load.h"

#include <sys/stat.h>

#include <cfloat>
#include <fstream>
#include <ios>
#include <string>
#include <utility>

#include <zeb/redaction.h>

#include "registry/json_text.h"
#include "registry/method_mask.h"
#include "registry/pattern_cost.h"

namespace zeb {

namespace {

// Reads the whole file; a stream failure throws std::ios_base::failure.
std::string read_file(const std::string& path, bool& opened) {
  std::ifstream in(path, std::ios::in | std::ios::binary);
  opened = static_cast<bool>(in);
  if (!opened) return {};
  std::string content;
  char chunk[8192];
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    content.append(chunk, static_cast<std::size_t>(in.gcount()));
  }
  if (in.bad()) throw std::ios_base::failure("read failed");
  return content;
}

// The version as single-precision, as the registry format writes it; a value
// beyond that range is shown as it stands rather than converted.
double file_version(const nlohmann::json& version) {
  const double value = version.get<double>();
  if (value >= -FLT_MAX && value <= FLT_MAX) return static_cast<float>(value);
  return value;
}

bool is_empty_container(const nlohmann::json& value) {
  return value.is_null() || (value.is_object() && value.empty()) ||
         (value.is_array() && value.empty());
}

}  // namespace

bool check(const nlohmann::json& value, const char* key) {
  return value.is_object() && value.contains(key);
}

bool validate_configs(const nlohmann::json& configs, LogHandle log) {
  bool valid = true;
  const auto validate = [&](const nlohmann::json& config) {
    if (check(config, "transport_addr")) return;
    log_error(log, "Missing required transport addr in config: %s",
              compact_json(redact_json(config)).c_str());
    valid = false;
  };
  if (configs.is_object() || configs.is_array()) {
    for (const auto& config : configs) validate(config);
  } else if (!configs.is_null()) {
    validate(configs);
  }
  return valid;
}

int RegistryFile::initialize() {
  if (path.empty()) {
    log_warn(log, "No config file to initialize, registry will be empty");
    return 1002;
  }
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return load_from_text(path);
  if (!S_ISREG(info.st_mode)) {
    log_warn(log, "Unable to open registry");
    return -1001;
  }
  return load_from_file();
}

int RegistryFile::load_from_file() {
  return load_reporting_failures(path, [this]() -> int {
    log_info(log, "Parsing registry from file: %s", path.c_str());
    bool opened = false;
    const std::string content = read_file(path, opened);
    if (!opened) return -1001;
    nlohmann::json document = parse_json_bounded(content);
    return load_document(path, document);
  });
}

int RegistryFile::load_from_text(const std::string& text) {
  const std::string source = describe_registry_text(text);
  return load_reporting_failures(source, [&]() -> int {
    nlohmann::json document = parse_json_bounded(text);
    log_info(log, "Parsing registry from string");
    return load_document(source, document);
  });
}

int load_registry_text(RegistryFile& registry, const std::string& text) {
  return registry.load_from_text(text);
}

template <typename Parse>
int RegistryFile::load_reporting_failures(const std::string& source, Parse parse) {
  // A failed load leaves the registry as it was: its document and the rules
  // it held before.
  const std::size_t rules_before = rules.size();
  int result = 0;
  try {
    result = parse();
  } catch (const std::ios_base::failure& e) {
    log_error(log, "Unable to open %s\n  Exception: %s", source.c_str(),
              redact_exception_message(e.what()).c_str());
    result = -1001;
  } catch (const std::exception& e) {
    log_error(log, "Unable to parse: %s\n Exception: %s", source.c_str(),
              redact_exception_message(e.what()).c_str());
    result = -1008;
  }
  if (result <= 1000) rules.resize(rules_before);
  return result;
}

int RegistryFile::load_document(const std::string& source, nlohmann::json& document) {
  if (!check(document, "info")) {
    log_error(log, "Unable to find info section, bad conf");
    return -1002;
  }
  const nlohmann::json& info = document["info"];
  if (!check(info, "file_version")) {
    log_error(log, "Unable to determine file version");
    return -1003;
  }
  log_info(log, "File version: %f", file_version(info["file_version"]));
  if (!check(document, "config")) {
    log_error(log, "No plane configurations found, bad config.");
    return -1004;
  }
  const nlohmann::json& configs = document["config"];
  if (!validate_configs(configs, log)) {
    log_error(log, "Missing required config options");
    return -1007;
  }
  if (is_empty_container(configs)) {
    log_error(log, "No plane configs found");
    return -1009;
  }
  if (!check(document, "mapping")) {
    log_error(log, "No mapping rules found, bad config.");
    return -1006;
  }
  const int result = parse_mappings(&document);
  if (rules.empty()) {
    log_error(log, "No mappings found, bad config.");
    return -1005;
  }
  reg = std::make_unique<nlohmann::json>(std::move(document));
  log_debug(log, "Initializing registry, deleted default registry");
  log_info(log, "Parsed %s", source.c_str());
  return result;
}

int RegistryFile::parse_mappings(void* document_pointer) {
  const nlohmann::json& document = *static_cast<const nlohmann::json*>(document_pointer);
  if (!check(document, "mapping")) return -1006;
  static const nlohmann::json kNoConfigs;
  const nlohmann::json& mapping = document["mapping"];
  const auto found_configs = document.find("config");
  const nlohmann::json& configs = found_configs != document.end() ? *found_configs : kNoConfigs;
  int result = 1001;
  for (std::size_t i = 0; i < mapping.size(); ++i) {
    // Reading an element of the copy by index extends it with nulls, so a
    // short rule is logged with null where its elements are missing.
    nlohmann::json rule_json = mapping.at(i);
    try {
      auto rule = std::make_unique<RFNodeRule>("");
      rule->node_ref = rule_json[2].get<std::string>();
      const std::string plane_id = rule_json[0].get<std::string>();
      if (!check(configs, plane_id.c_str())) {
        log_error(log, "Unable to find configuration %s for rule: %s", plane_id.c_str(),
                  compact_json(redact_json(rule_json)).c_str());
        result = 1003;
        continue;
      }
      fill_rule(*rule, configs, plane_id);
      rule->match_methods = method_mask_from_json(rule_json[1]);
      rule->content_rewrite = rule_json[3].get<std::string>();
      refuse_costly_rewrite(*rule);
      rules.push_back(std::move(rule));
      log_info(log, "Rule: %s", compact_json(redact_json(rule_json)).c_str());
    } catch (const std::exception& e) {
      log_error(log, "Unable to read mapping rule: %s",
                compact_json(redact_json(rule_json)).c_str());
      log_error(log, "\tReason: %s", redact_exception_message(e.what()).c_str());
      result = 1003;
    }
  }
  return result;
}

}  // namespace zeb
