// The logging facade over spdlog. libvantrel compiles this file as `vtlog`;
// libzeb compiles the same file with VT_LOG_FACADE_NAMESPACE=zeb.
#ifndef VT_LOG_FACADE_NAMESPACE
#define VT_LOG_FACADE_NAMESPACE vtlog
#endif
#include <vantrel/util/log_facade.inc>

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

// create_if_absent and destroy_log refuse this name, so callers of the facade can neither replace
// nor drop the null logger.
constexpr const char* kNullLogName = "none";
constexpr size_t kMessageBufferSize = 2048;

// Serialises look-up-then-create. Another library compiling this file has a
// mutex of its own; registration races between the two are settled by
// register_or_adopt below.
std::mutex& creation_mutex() {
  // Built on the first call, so it is ready even when a static initialiser of another file creates
  // a log.
  static std::mutex mutex;
  return mutex;
}

// Every logger this library created, kept alive for the life of the process
// so that a handle outlives destroy_log of its name.
std::vector<std::shared_ptr<spdlog::logger>>& kept_loggers() {
  // Never freed, so the loggers stay valid while static objects are destroyed at exit. The vector
  // has no lock of its own; it is changed only under creation_mutex().
  static auto* loggers = new std::vector<std::shared_ptr<spdlog::logger>>();
  return *loggers;
}

// Call with creation_mutex() held. The result is the logger that holds the name in the registry,
// which may not be the one passed in.
std::shared_ptr<spdlog::logger> register_or_adopt(std::shared_ptr<spdlog::logger> logger) {
  try {
    spdlog::register_logger(logger);
  } catch (const spdlog::spdlog_ex&) {
    // Someone else registered the name meanwhile; theirs wins.
    if (auto existing = spdlog::get(logger->name())) return existing;
    // No logger has the name, so there is nothing to adopt.
    throw;
  }
  kept_loggers().push_back(logger);
  return logger;
}

// "off" is a threshold for loggers, not a level a message can have, so it is refused here but
// accepted by clamp_logger_level.
bool is_message_level(int level) {
  return level >= spdlog::level::trace && level <= spdlog::level::critical;
}

// Keeps the cast within the enum: -1 becomes trace, 42 becomes off.
spdlog::level::level_enum clamp_logger_level(int level) {
  if (level < spdlog::level::trace) return spdlog::level::trace;
  if (level > spdlog::level::off) return spdlog::level::off;
  return static_cast<spdlog::level::level_enum>(level);
}

bool is_reserved_name(const char* name) { return std::strcmp(name, kNullLogName) == 0; }

// The factory runs only after the look-up finds no logger, so asking again for an existing file
// log does not reopen or truncate its file. The existing logger keeps its sinks and level.
template <typename Factory>
void create_if_absent(const char* name, Factory make_logger) {
  if (name == nullptr || *name == '\0' || is_reserved_name(name)) return;
  std::lock_guard<std::mutex> lock(creation_mutex());
  if (spdlog::get(name)) return;
  auto logger = make_logger();
  // A fresh logger starts at the registry's default level (info).
  logger->set_level(spdlog::level::info);
  register_or_adopt(std::move(logger));
}

}  // namespace

// Takes creation_mutex(), which is not recursive, so it must not be called by code that holds it,
// such as a factory given to create_if_absent.
std::shared_ptr<spdlog::logger> init_null_log() {
  std::lock_guard<std::mutex> lock(creation_mutex());
  if (auto existing = spdlog::get(kNullLogName)) return existing;
  auto sink = std::make_shared<spdlog::sinks::null_sink_st>();
  return register_or_adopt(std::make_shared<spdlog::logger>(kNullLogName, std::move(sink)));
}

namespace VT_LOG_FACADE_NAMESPACE {

// An unknown, null or empty name gives the null logger, so the result is not null. The handle does
// not own the logger.
LogHandle get_log_safe(const char* name) {
  if (name != nullptr && *name != '\0') {
    if (auto logger = spdlog::get(name)) return logger.get();
  }
  return init_null_log().get();
}

void set_log_level(const char* name, int level) {
  if (name == nullptr) return;
  if (auto logger = spdlog::get(name)) logger->set_level(clamp_logger_level(level));
}

// Returns 1 when the message went to the logger and 0 when it was dropped. The handle must point
// to an spdlog::logger, as those from get_log_safe do.
int vlog(LogHandle handle, int level, const char* format, va_list args) {
  if (handle == nullptr || format == nullptr || !is_message_level(level)) return 0;
  auto* logger = static_cast<spdlog::logger*>(handle);
  const auto spd_level = static_cast<spdlog::level::level_enum>(level);
  // Tested before formatting, so a disabled level costs no vsnprintf.
  if (!logger->should_log(spd_level)) return 0;
  char buffer[kMessageBufferSize];
  const int written = std::vsnprintf(buffer, sizeof buffer, format, args);
  size_t length = 0;
  // vsnprintf returns the length of the uncut text: for 3000 characters, 2047 are logged. A
  // negative result, an error, logs an empty message.
  if (written > 0) length = std::min(static_cast<size_t>(written), sizeof buffer - 1);
  // Passed as a finished string, so braces in it are not read as placeholders.
  logger->log(spd_level, spdlog::string_view_t(buffer, length));
  return 1;
}

int log(LogHandle handle, int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int result = vlog(handle, level, format, args);
  va_end(args);
  return result;
}

void create_stdout_log(const char* name) {
  create_if_absent(name, [name] {
    return std::make_shared<spdlog::logger>(name,
                                            std::make_shared<spdlog::sinks::stdout_sink_mt>());
  });
}

// If the file cannot be opened, the sink's constructor throws to the caller and no logger is
// registered.
void create_file_log(const char* name, const char* path, bool truncate) {
  create_if_absent(name, [name, path, truncate] {
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path, truncate);
    return std::make_shared<spdlog::logger>(name, std::move(sink));
  });
}

// Only frees the name: handles to loggers in kept_loggers() stay valid, and a later create call
// can use the name for a new logger.
void destroy_log(const char* name) {
  if (name == nullptr || is_reserved_name(name)) return;
  spdlog::drop(name);
}

// A variadic function cannot pass its "..." on, so each shorthand opens its own va_list and calls
// vlog instead of log.
#define VT_DEFINE_LEVEL_SHORTHAND(function, level)           \
  void function(LogHandle handle, const char* format, ...) { \
    va_list args;                                            \
    va_start(args, format);                                  \
    vlog(handle, level, format, args);                       \
    va_end(args);                                            \
  }

VT_DEFINE_LEVEL_SHORTHAND(log_debug, kLevelDebug)
VT_DEFINE_LEVEL_SHORTHAND(log_info, kLevelInfo)
VT_DEFINE_LEVEL_SHORTHAND(log_warn, kLevelWarn)
VT_DEFINE_LEVEL_SHORTHAND(log_error, kLevelError)
VT_DEFINE_LEVEL_SHORTHAND(log_critical, kLevelCritical)

#undef VT_DEFINE_LEVEL_SHORTHAND

}  // namespace VT_LOG_FACADE_NAMESPACE
