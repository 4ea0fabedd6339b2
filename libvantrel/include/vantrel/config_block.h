#pragma once
// vtr::ConfigBlock: the base of every block a plug-in creates. It keeps the
// block's JSON configuration, reads typed settings with fixed error texts and
// gives the block a stdout logger of its own.
//
// Settings
//   "log_name"   logger name (default: the block name); blocks sharing a name
//                share one logger, at the level of the block created last.
//   "log_level"  a number (the level itself) or one of "debug", "info",
//                "warn", "err", "critical" in any case; anything else, or no
//                "log_level" at all, means off.
//
// Destruction
//   The destructor stops the block thread, closes and disconnects the ports,
//   and drops the block's logger. A derived block's own members are destroyed
//   before that, so a block whose ports are members, or that deletes the ports
//   it made, calls stop_and_detach() first thing in its own destructor:
//
//     MyBlock::~MyBlock() {
//       stop_and_detach();  // thread joined, ports disconnected and unregistered
//       // ... now release what the block made, ports included
//     }
//
//   After stop_and_detach() returns, no framework thread touches the ports any
//   more, and the block's port table is empty. The base destructor calls it
//   again, which then does nothing. A port object that is destroyed while it
//   is still registered removes itself from its block, so a constructor that
//   throws after adding member ports leaves no dangling entry behind.
//
// Unknown keys
//   A block lists the keys it reads, object by object, and hands what
//   config_keys::unknown_keys() finds to note_unknown_keys(); the translator
//   logs the notes as warnings naming the block once the block is made. An
//   unknown key never refuses a block.
//
// Header code: compiled into every block plug-in.

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <vantrel/Weftline.h>
#include <vantrel/config_values.h>
#include <vantrel/util/log_helpers.h>

namespace vtr {

using json = nlohmann::json;

namespace config_text {

// How one setting type is recognised and read.
template <typename T, typename Enable = void>
struct Reader;

template <>
struct Reader<std::string> {
  static constexpr const char* kind = "string";
  static bool accepts(const json& value) { return value.is_string(); }
  static std::string read(const json& value) { return value.get_ref<const std::string&>(); }
};

template <>
struct Reader<bool> {
  static constexpr const char* kind = "boolean";
  static bool accepts(const json& value) { return value.is_boolean(); }
  static bool read(const json& value) { return value.get<bool>(); }
};

// Integers: any JSON number, and a boolean as 0 or 1, as the JSON library's
// own conversion reads them; out-of-range values wrap as the conversion does.
template <typename T>
struct Reader<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static constexpr const char* kind = "number";
  static bool accepts(const json& value) { return value.is_number() || value.is_boolean(); }
  static T read(const json& value) {
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    if (value.is_number_unsigned()) return static_cast<T>(value.get<unsigned long long>());
    return static_cast<T>(truncated(value));
  }
};

// Error texts name a setting by its path ("mqtt.topics"), never by a dump of
// the object that holds it: values may be secrets.
template <typename T>
T read_value(const std::string& path, const json& value) {
  if (!Reader<T>::accepts(value)) {
    throw std::invalid_argument(path + ": type must be " + Reader<T>::kind + ", but is " +
                                value.type_name());
  }
  return Reader<T>::read(value);
}

[[noreturn]] inline void throw_not_found(const std::string& path) {
  throw std::invalid_argument("Unable to find: " + path);
}

inline json read_container(const std::string& path, const json& value, bool want_object) {
  if (want_object ? !value.is_object() : !value.is_array()) {
    throw std::invalid_argument(
        path + (want_object ? " must be of type object" : " must be of type array"));
  }
  return value;
}

}  // namespace config_text

// Where an object sits in a block's configuration, for error texts: "" for
// the configuration itself, "timeseries", "store_forward", "mqtt.topics[2]".
class ConfigPath {
 public:
  ConfigPath() = default;
  explicit ConfigPath(std::string path) : path_(std::move(path)) {}

  // The path of `key` inside this object: "timeseries.tolvan_zone_id".
  std::string of(const std::string& key) const { return path_.empty() ? key : path_ + "." + key; }
  // The path of an array element: "mqtt.topics[2]".
  std::string element(size_t index) const { return path_ + "[" + std::to_string(index) + "]"; }
  const std::string& text() const { return path_; }

 private:
  std::string path_;
};

namespace config_keys {

// Edit distance (insertions, deletions, substitutions) between `a` and `b`,
// or `limit` + 1 as soon as it must be larger than `limit`. The work stays
// small for any length of `a` when `b` is short.
inline size_t edit_distance(const std::string& a, const std::string& b, size_t limit) {
  const size_t length_gap = a.size() > b.size() ? a.size() - b.size() : b.size() - a.size();
  if (length_gap > limit) return limit + 1;
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j < row.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    size_t row_minimum = row[0];
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      const size_t substitution = diagonal + (a[i - 1] == b[j - 1] ? 0 : 1);
      row[j] = std::min({above + 1, row[j - 1] + 1, substitution});
      diagonal = above;
      row_minimum = std::min(row_minimum, row[j]);
    }
    if (row_minimum > limit) return limit + 1;
  }
  return std::min(row[b.size()], limit + 1);
}

// How far a misspelling of `known` may be from it: 2, or a third of a long key.
inline size_t misspelling_limit(const std::string& known) {
  return std::max<size_t>(2, known.size() / 3);
}

// The known key nearest to `key` when `key` looks like a misspelling of it
// (the first of equally near ones); "" when none is near enough.
inline std::string nearest_known_key(const std::string& key,
                                     const std::vector<std::string>& known) {
  std::string nearest;
  size_t nearest_distance = 0;
  for (const std::string& candidate : known) {
    const size_t limit = misspelling_limit(candidate);
    const size_t distance = edit_distance(key, candidate, limit);
    if (distance > limit) continue;
    if (nearest.empty() || distance < nearest_distance) {
      nearest = candidate;
      nearest_distance = distance;
    }
  }
  return nearest;
}

// One note per key of `object` that is not in `known`, in key order:
//   unknown key "store_forward.dealy"; did you mean "store_forward.delay"?
// Keys are shown as JSON texts (no byte of them can break a log line);
// values are never shown.
inline std::vector<std::string> unknown_keys(const json& object, const ConfigPath& where,
                                             const std::vector<std::string>& known) {
  std::vector<std::string> notes;
  if (!object.is_object()) return notes;
  const auto path_of = [&where](const std::string& key) {
    return config_text::dump(json(where.of(key)));
  };
  for (const auto& member : object.items()) {
    const std::string& key = member.key();
    if (std::find(known.begin(), known.end(), key) != known.end()) continue;
    std::string note = "unknown key " + path_of(key);
    const std::string nearest = nearest_known_key(key, known);
    if (!nearest.empty()) note += "; did you mean " + path_of(nearest) + "?";
    notes.push_back(std::move(note));
  }
  return notes;
}

}  // namespace config_keys

class ConfigBlock : public qel::Block {
 public:
  ConfigBlock(const char* name, json block_config)
      : qel::Block(name), config(std::move(block_config)), valid_config(true) {
    log_name = config_text::find_member(config, "log_name") != nullptr
                   ? get_config_value<std::string>("log_name")
                   : std::string(get_name());
    vtlog::create_stdout_log(log_name.c_str());
    log_level = get_log_level();
    vtlog::set_log_level(log_name.c_str(), log_level);
    _log = vtlog::get_log_safe(log_name.c_str());
  }

  virtual ~ConfigBlock() {
    stop_and_detach();
    vtlog::destroy_log(log_name.c_str());
  }

  // Level from "log_level": absent 6 (off), a number as it stands, a text by
  // name; any other type throws.
  int get_log_level() const { return read_log_level(config); }

  // The level a "log_level" word names (kBlockLevelNames).
  static int get_log_level(std::string level_name) {
    return log_level_named(std::move(level_name), kBlockLevelNames);
  }

  // ---- typed accessors: T is std::string, bool or an integer type ----------
  // Absent key: T's default (get_config_value), the given default
  // (get_config_value_default) or std::invalid_argument "Unable to find:
  // <path>" (get_required_config_value). Wrong type: std::invalid_argument
  // "<path>: type must be <kind>, but is <type>". <path> is the key inside
  // the object at `where` ("timeseries.tolvan_zone_id"); the forms without
  // `where` read the block's top level, where the path is the key itself.

  template <typename T>
  static T get_config_value(const json& object, const ConfigPath& where, const std::string& key) {
    return get_config_value_default<T>(object, where, key, T{});
  }

  template <typename T>
  static T get_config_value_default(const json& object, const ConfigPath& where,
                                    const std::string& key, T def) {
    const json* value = config_text::find_member(object, key);
    if (value == nullptr) return def;
    return config_text::read_value<T>(where.of(key), *value);
  }

  template <typename T>
  static T get_required_config_value(const json& object, const ConfigPath& where,
                                     const std::string& key) {
    const json* value = config_text::find_member(object, key);
    if (value == nullptr) config_text::throw_not_found(where.of(key));
    return config_text::read_value<T>(where.of(key), *value);
  }

  // A required text that must not be empty either (an unset "$VAR" gives "").
  static std::string get_required_config_text(const json& object, const ConfigPath& where,
                                              const std::string& key) {
    std::string text = get_required_config_value<std::string>(object, where, key);
    if (text.empty()) throw std::invalid_argument(where.of(key) + " must not be empty");
    return text;
  }

  static json get_config_object(const json& object, const ConfigPath& where,
                                const std::string& key) {
    const json* value = config_text::find_member(object, key);
    if (value == nullptr) return json::object();
    return config_text::read_container(where.of(key), *value, true);
  }

  static json get_required_config_object(const json& object, const ConfigPath& where,
                                         const std::string& key) {
    const json* value = config_text::find_member(object, key);
    if (value == nullptr) config_text::throw_not_found(where.of(key));
    return config_text::read_container(where.of(key), *value, true);
  }

  static json get_config_array(const json& object, const ConfigPath& where,
                               const std::string& key) {
    const json* value = config_text::find_member(object, key);
    if (value == nullptr) return json::array();
    return config_text::read_container(where.of(key), *value, false);
  }

  static json get_required_config_array(const json& object, const ConfigPath& where,
                                        const std::string& key) {
    const json* value = config_text::find_member(object, key);
    if (value == nullptr) config_text::throw_not_found(where.of(key));
    return config_text::read_container(where.of(key), *value, false);
  }

  // The same for an object at the top level.
  template <typename T>
  static T get_config_value(const json& object, const std::string& key) {
    return get_config_value<T>(object, ConfigPath(), key);
  }
  template <typename T>
  static T get_config_value_default(const json& object, const std::string& key, T def) {
    return get_config_value_default<T>(object, ConfigPath(), key, std::move(def));
  }
  template <typename T>
  static T get_required_config_value(const json& object, const std::string& key) {
    return get_required_config_value<T>(object, ConfigPath(), key);
  }
  static json get_config_object(const json& object, const std::string& key) {
    return get_config_object(object, ConfigPath(), key);
  }
  static json get_required_config_object(const json& object, const std::string& key) {
    return get_required_config_object(object, ConfigPath(), key);
  }
  static json get_config_array(const json& object, const std::string& key) {
    return get_config_array(object, ConfigPath(), key);
  }
  static json get_required_config_array(const json& object, const std::string& key) {
    return get_required_config_array(object, ConfigPath(), key);
  }

  // The same, reading the block's own configuration.
  template <typename T>
  T get_config_value(const std::string& key) const {
    return get_config_value<T>(config, key);
  }
  template <typename T>
  T get_config_value_default(const std::string& key, T def) const {
    return get_config_value_default<T>(config, key, std::move(def));
  }
  template <typename T>
  T get_required_config_value(const std::string& key) const {
    return get_required_config_value<T>(config, key);
  }
  json get_config_object(const std::string& key) const { return get_config_object(config, key); }
  json get_required_config_object(const std::string& key) const {
    return get_required_config_object(config, key);
  }

  // Notes on configuration keys the block does not know, for the translator
  // to report (see config_keys::unknown_keys).
  const std::vector<std::string>& unknown_key_notes() const { return unknown_key_notes_; }

 protected:
  void note_unknown_keys(const std::vector<std::string>& notes) {
    unknown_key_notes_.insert(unknown_key_notes_.end(), notes.begin(), notes.end());
  }

  std::string log_name;
  int log_level = vtlog::kLevelOff;
  vtlog::LogHandle _log = nullptr;
  json config;
  bool valid_config = false;

 private:
  std::vector<std::string> unknown_key_notes_;
};

}  // namespace vtr
