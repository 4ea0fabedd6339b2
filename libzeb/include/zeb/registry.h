#pragma once
// The registry decides which plane serves a request. A caller names its
// target by a node reference and a method; the first rule whose method mask
// meets the method and whose pattern matches the whole reference gives the
// plane, and the plane's "transport_addr" scheme selects the transport.
//
// Method mask: GET 8, SET 4, PUB 2, SUB 1, combined by OR; 15 means any.

#include <cstddef>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include <zeb/log_helpers.h>

namespace zeb {

enum RegStatus : int {
  NODE_FOUND = 0,
  NODE_NOT_FOUND = 1,
  NODE_REGISTERED = 2,
  NODE_ALREADY_REGISTERED = 3,
  NODE_OVERLAYS_EXISTING = 4,
};

// References this long or longer are refused: never looked up, never
// mapped and never cut.
constexpr std::size_t kMaxNodeRefLength = 1024;

// The registry entry a lookup yields. Transports receive it untyped and read
// it only through zeb_get_plane_id, zeb_get_transport_addr,
// zeb_get_transport_scheme and zeb_get_options (zeb/client_funcs.h).
class NodeEntry {
 public:
  explicit NodeEntry(const char* node_ref) : node_ref(node_ref != nullptr ? node_ref : "") {}
  NodeEntry(const NodeEntry& other) = default;
  virtual ~NodeEntry();

  virtual const char* get_node_ref() const { return node_ref.c_str(); }
  // Writes the reference to hand to the transport into `out` (`size` bytes).
  // 0 means failure; any other result means success.
  virtual int map_reference(const char* ref, char* out, std::size_t size) = 0;

  std::string node_ref;   // the rule's pattern as written
  int match_methods = 0;  // method mask of the rule
  std::string plane_id;   // name of the plane
  std::string transport_addr;
  std::string scheme;   // lower-case scheme of transport_addr
  std::string options;  // the plane's configuration as compact JSON text
};

// An entry whose mapping is a plain copy.
class BaseNodeEntry : public NodeEntry {
 public:
  using NodeEntry::NodeEntry;

  // Copies `ref` and zero-fills the rest of `out`; 0 when it does not fit.
  int map_reference(const char* ref, char* out, std::size_t size) override {
    if (ref == nullptr || out == nullptr) return 0;
    const std::size_t length = std::char_traits<char>::length(ref);
    if (length + 1 > size) return 0;
    std::char_traits<char>::copy(out, ref, length);
    std::char_traits<char>::assign(out + length, size - length, '\0');
    return 1;
  }
};

// A mapping rule of RegistryFile.
class RFNodeRule : public NodeEntry {
 public:
  explicit RFNodeRule(const char* node_ref) : NodeEntry(node_ref) {}
  ~RFNodeRule() override;

  // Without a rewrite: a copy of `ref`, result -1. With a rewrite: every
  // match of `regex` in `ref` replaced by the format `content_rewrite`,
  // result 1. 0 when the result does not fit in `size` bytes with its
  // terminator, or when `ref` has kMaxNodeRefLength characters or more.
  int map_reference(const char* ref, char* out, std::size_t size) override;

  std::regex regex;             // node_ref compiled (ECMAScript)
  std::string content_rewrite;  // replacement format; empty means none
};

class Registry {
 public:
  Registry() = default;
  Registry(const Registry& other) = default;
  virtual ~Registry();

  virtual int initialize() = 0;
  // The first rule whose mask meets `mask` and whose pattern matches the
  // whole reference; the entry stays owned by the registry.
  virtual RegStatus lookup_node(int mask, const char* node_ref, NodeEntry** entry) const = 0;
};

// Registry held in memory, filled with add_plane and append_rule or loaded
// by initialize from a JSON file or text. Fill it completely before the
// first lookup: lookups may run on several threads at once, filling may not
// overlap with anything.
class RegistryFile : public Registry {
 public:
  RegistryFile();
  // `path`: what initialize loads (a file path or JSON text). Logs nowhere.
  explicit RegistryFile(const char* path);
  RegistryFile(const char* log_name, const char* path);
  RegistryFile(const RegistryFile&) = delete;
  RegistryFile& operator=(const RegistryFile&) = delete;
  ~RegistryFile() override;

  // Loads `path`. 1001 loaded, 1002 nothing to load, 1003 loaded with
  // skipped rules; -1001 to -1009 failures, which leave the registry as it
  // was.
  int initialize() override;
  // Appends a rule for every usable element of the document's "mapping"
  // (`document` is a nlohmann::json*). 1001, 1003, or -1006 without "mapping".
  int parse_mappings(void* document);

  // Adds or replaces the plane. 1 or 0. Throws when `config_json` is not
  // JSON or is nested deeper than 64 levels.
  int add_plane(const char* plane_id, const char* config_json);
  // Appends one rule for a known plane. 1 or 0.
  int append_rule(const char* plane_id, int match_methods, const char* node_ref,
                  const char* content_rewrite);

  RegStatus lookup_node(int mask, const char* node_ref, NodeEntry** entry) const override;

  // Compact JSON description of the registry, with secrets replaced by "***".
  std::string dump() const;

  void make_default_registry();
  LogHandle init_log();

  std::string log_name;
  std::string path;
  std::vector<std::unique_ptr<RFNodeRule>> rules;
  std::unique_ptr<nlohmann::json> reg;
  LogHandle log = nullptr;

 private:
  // Fills `rule` from the plane `plane_id` of `configs` and compiles its
  // pattern; throws when the plane or the pattern is unusable.
  static void fill_rule(RFNodeRule& rule, const nlohmann::json& configs,
                        const std::string& plane_id);
  int load_from_file();
  int load_from_text(const std::string& text);
  // Checks a parsed document and takes its rules and planes; `source` names
  // it in log lines.
  int load_document(const std::string& source, nlohmann::json& document);
  // Loads through `parse`, reporting its exceptions as load results.
  template <typename Parse>
  int load_reporting_failures(const std::string& source, Parse parse);
  // Loading from text only, never from a path (see registry_load.h).
  friend int load_registry_text(RegistryFile& registry, const std::string& text);
};

}  // namespace zeb
