// Helpers for the tests of the time-series transport: the real plug-in,
// loaded as the client library loads it; registry entries; a log file to
// read lines from; and a server that stalls connections on purpose.
#pragma once

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <spdlog/spdlog.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zeb/log_helpers.h>
#include <zeb/registry.h>
#include <zeb/zeb.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "test_helpers.h"

namespace tolvan_ts_test {

// The plug-in library, opened once for the whole test program.
class Plugin {
 public:
  static Plugin& instance() {
    static Plugin plugin;
    return plugin;
  }

  using TransportPtr = std::unique_ptr<zeb::Transport, zeb::transport_cleanup_fcn>;

  TransportPtr make(void* log, int id = 0) const { return TransportPtr(init_(id, log), cleanup_); }
  const char* version() const { return version_(); }

 private:
  Plugin() {
    handle_ = dlopen(VT_PLUGIN_DIR "/zebt_tolvan_ts.so", RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) throw std::runtime_error(dlerror());
    init_ = reinterpret_cast<zeb::transport_init_fcn>(dlsym(handle_, "init_transport"));
    version_ = reinterpret_cast<zeb::transport_version_fcn>(dlsym(handle_, "get_version"));
    cleanup_ = reinterpret_cast<zeb::transport_cleanup_fcn>(dlsym(handle_, "cleanup_transport"));
    if (init_ == nullptr || version_ == nullptr || cleanup_ == nullptr) {
      throw std::runtime_error("zebt_tolvan_ts.so lacks an entry point");
    }
  }

  void* handle_ = nullptr;
  zeb::transport_init_fcn init_ = nullptr;
  zeb::transport_version_fcn version_ = nullptr;
  zeb::transport_cleanup_fcn cleanup_ = nullptr;
};

// A registry entry for a plane with this transport address and options.
inline std::unique_ptr<zeb::BaseNodeEntry> make_entry(const std::string& address,
                                                      const std::string& options) {
  auto entry = std::make_unique<zeb::BaseNodeEntry>("timeseriessender");
  entry->match_methods = 4;
  entry->plane_id = "timeseries";
  entry->transport_addr = address;
  entry->scheme = address.substr(0, address.find(':'));
  entry->options = options;
  return entry;
}

// A debug-level logger writing to a file of its own.
class CapturedLog {
 public:
  explicit CapturedLog(const std::string& name) : name_("tlts-test-" + name) {
    path_ = dir_.file("log.txt");
    zeb::create_file_log(name_.c_str(), path_.c_str(), true);
    zeb::set_log_level(name_.c_str(), zeb::kLevelDebug);
    // Every line reaches the file at once, so a test reads what was logged.
    spdlog::get(name_)->flush_on(spdlog::level::trace);
    handle_ = zeb::get_log_safe(name_.c_str());
  }
  ~CapturedLog() { zeb::destroy_log(name_.c_str()); }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  void* handle() const { return handle_; }
  std::string text() const { return vttest::read_file(path_).value_or(""); }
  bool contains(const std::string& part) const { return text().find(part) != std::string::npos; }
  size_t count(const std::string& part) const {
    const std::string all = text();
    size_t found = 0;
    for (size_t at = all.find(part); at != std::string::npos; at = all.find(part, at + 1)) ++found;
    return found;
  }

 private:
  vttest::TempDir dir_;
  std::string name_;
  std::string path_;
  void* handle_ = nullptr;
};

// A TCP server on 127.0.0.1 that stalls its clients: it accepts connections
// and then either says nothing at all, or completes the websocket handshake
// and then never reads (so a large enough send cannot finish).
class StallingServer {
 public:
  enum class Mode { kSilent, kHandshakeThenDeaf };

  explicit StallingServer(Mode mode) : mode_(mode) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 4096;
    setsockopt(listen_fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listen_fd_, 16) != 0 ||
        getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("stalling server cannot listen");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }

  ~StallingServer() {
    stopping_ = true;
    shutdown(listen_fd_, SHUT_RDWR);
    thread_.join();
    close(listen_fd_);
    for (const int fd : clients_) close(fd);
  }

  int port() const { return port_; }
  size_t accepted() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return clients_.size();
  }
  // True once a client has sent bytes that the server has not read (with
  // kHandshakeThenDeaf: an upload after the handshake).
  bool unread_bytes() const {
    if (answered_ == 0) return false;  // the request itself is still unread
    std::lock_guard<std::mutex> lock(mutex_);
    for (const int fd : clients_) {
      int pending = 0;
      if (ioctl(fd, FIONREAD, &pending) == 0 && pending > 0) return true;
    }
    return false;
  }
  std::string address(const std::string& scheme = "tlts") const {
    return scheme + "://127.0.0.1:" + std::to_string(port_) + "/";
  }

 private:
  void serve() {
    while (!stopping_) {
      const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        clients_.push_back(fd);
      }
      if (mode_ == Mode::kHandshakeThenDeaf && answer_handshake(fd)) ++answered_;
    }
  }

  static bool answer_handshake(int fd) {
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) return false;
      request.append(buffer, static_cast<size_t>(got));
    }
    const std::string key = header_value(request, "Sec-WebSocket-Key");
    const std::string response =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        accept_value(key) + "\r\n\r\n";
    return send(fd, response.data(), response.size(), MSG_NOSIGNAL) > 0;
  }

  static std::string header_value(const std::string& request, const std::string& name) {
    const size_t at = request.find(name + ": ");
    if (at == std::string::npos) return "";
    const size_t start = at + name.size() + 2;
    return request.substr(start, request.find("\r\n", start) - start);
  }

  static std::string accept_value(const std::string& key) {
    const std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    EVP_Digest(text.data(), text.size(), digest, nullptr, EVP_sha1(), nullptr);
    unsigned char encoded[64];
    const int length = EVP_EncodeBlock(encoded, digest, SHA_DIGEST_LENGTH);
    return std::string(reinterpret_cast<char*>(encoded), static_cast<size_t>(length));
  }

  Mode mode_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> answered_{0};
  mutable std::mutex mutex_;
  std::vector<int> clients_;
  std::thread thread_;
};

}  // namespace tolvan_ts_test
