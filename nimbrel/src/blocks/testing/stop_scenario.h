#pragma once
// The shared frame of the whole-process stop tests: the hostile network
// states a gateway may be in when SIGTERM arrives, the stop itself, and the
// check that the gateway exited with status 0 within 5 s with every message
// it had received in its store-and-forward files within 2 s of the signal.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "gateway_process.h"
#include "blocks/testing/stored_records.h"

namespace vttest {

constexpr std::chrono::milliseconds kStopExitBound{5000};
constexpr std::chrono::milliseconds kStopOnDiskBound{2000};

// What the network does to the gateway when SIGTERM arrives.
enum class Hostility {
  kServiceNeverReplies,  // the service takes the connection and never answers
  kTlsNeverCompletes,    // connect accepted, not one byte back
  kTokenFileMissing,     // the service works, the token file is absent
  kDnsUnreachable,       // three name servers that never answer
  kTcpBlackhole,         // connect never completes
  kBrokerDown,           // broker stopped after the messages arrived
  kBrokerBlackholed,     // the broker address drops connection attempts
};

inline const char* name_of(Hostility state) {
  switch (state) {
    case Hostility::kServiceNeverReplies:
      return "ServiceNeverReplies";
    case Hostility::kTlsNeverCompletes:
      return "TlsNeverCompletes";
    case Hostility::kTokenFileMissing:
      return "TokenFileMissing";
    case Hostility::kDnsUnreachable:
      return "DnsUnreachable";
    case Hostility::kTcpBlackhole:
      return "TcpBlackhole";
    case Hostility::kBrokerDown:
      return "BrokerDown";
    case Hostility::kBrokerBlackholed:
      return "BrokerBlackholed";
  }
  return "?";
}

inline bool broker_is_reachable(Hostility state) { return state != Hostility::kBrokerBlackholed; }

struct StopOutcome {
  std::optional<ExitStatus> status;
  std::chrono::milliseconds exit_time{0};  // from SIGTERM; unset status: longer than the bound
  std::vector<std::string> stored;         // live records within kStopOnDiskBound of SIGTERM
};

// Sends SIGTERM, reads the live queue records under `data_dir` at the exit or
// at the on-disk bound, whichever comes first, then waits out the exit bound.
inline StopOutcome stop_and_read_queues(GatewayProcess& gateway, const std::string& data_dir) {
  using Clock = std::chrono::steady_clock;
  StopOutcome outcome;
  const Clock::time_point sent = Clock::now();
  gateway.signal(SIGTERM);
  outcome.status = gateway.wait_exit(kStopOnDiskBound);
  // Once exited, the files hold all they will; else they must already.
  outcome.stored = live_queue_records(data_dir);
  if (!outcome.status) outcome.status = gateway.wait_exit(kStopExitBound - kStopOnDiskBound);
  outcome.exit_time = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent);
  return outcome;
}

// Prints the measured stop under `label` and checks it: every marker on
// disk, and exit status 0 within the bound.
inline void expect_clean_stop(const StopOutcome& outcome, const std::vector<std::string>& markers,
                              GatewayProcess& gateway, const std::string& label) {
  const std::vector<std::string> missing = markers_missing_from(outcome.stored, markers);
  std::printf("[ stop-time ] %-46s %s %lld ms; on disk at 2 s: %zu of %zu\n", label.c_str(),
              outcome.status ? "exit after" : "still running after",
              static_cast<long long>(outcome.exit_time.count()), markers.size() - missing.size(),
              markers.size());
  std::fflush(stdout);
  // The transcript once, with the first failure.
  const auto transcript_unless = [&](bool shown) { return shown ? "" : gateway.transcript(); };
  EXPECT_EQ(missing, std::vector<std::string>{})
      << "received, but not on disk " << kStopOnDiskBound.count() << " ms after SIGTERM\n"
      << transcript_unless(missing.empty());
  ASSERT_TRUE(outcome.status) << "no exit within " << kStopExitBound.count() << " ms of SIGTERM\n"
                              << transcript_unless(!missing.empty());
  EXPECT_TRUE(outcome.status->exited_with(0)) << outcome.status->describe() << "\n"
                                              << transcript_unless(!missing.empty());
}

}  // namespace vttest
