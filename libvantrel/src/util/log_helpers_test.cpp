/*
 * Pins down how the vtlog helpers behave: how names resolve to handles, how a printf-style message
 * becomes one output line, which levels get through, and how loggers are created and removed.
 * Tests register a logger by name, fetch its handle with get_log_safe, then judge a call by its
 * return value or by the text collected from stdout. log returns 1 for an admitted message and 0
 * for a dropped one. A logger stays registered after its test unless destroyed, so a changed level
 * would carry over to a later test that reused the name.
 */
#include <vantrel/util/log_helpers.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <spdlog/spdlog.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using testing::HasSubstr;
using testing::MatchesRegex;

// Each test uses logger names of its own: the logger table is process-wide.
std::string captured(const std::function<void()>& body) {
  // Googletest allows one stdout capture at a time, so body must not call captured itself.
  testing::internal::CaptureStdout();
  body();
  return testing::internal::GetCapturedStdout();
}

// Names that cannot be resolved share one non-null handle, so a caller may log through the result
// without checking it first.
TEST(LogLookup, UnknownNullAndEmptyNamesGiveTheSilentLogger) {
  const vtlog::LogHandle none = vtlog::get_log_safe("none");
  EXPECT_NE(none, nullptr);
  EXPECT_EQ(vtlog::get_log_safe(nullptr), none);
  EXPECT_EQ(vtlog::get_log_safe(""), none);
  EXPECT_EQ(vtlog::get_log_safe("lookup-never-registered"), none);
  EXPECT_EQ(init_null_log().get(), none);
}

TEST(LogLookup, RegisteredNameGivesItsOwnHandle) {
  vtlog::create_stdout_log("lookup-own");
  EXPECT_NE(vtlog::get_log_safe("lookup-own"), vtlog::get_log_safe("none"));
  EXPECT_EQ(vtlog::get_log_safe("lookup-own"), vtlog::get_log_safe("lookup-own"));
}

TEST(LogWrite, NullHandleWritesNothing) {
  EXPECT_EQ(vtlog::log(nullptr, vtlog::kLevelError, "x"), 0);
}

TEST(LogWrite, LineHasNameLevelAndMessage) {
  vtlog::create_stdout_log("write-layout");
  auto handle = vtlog::get_log_safe("write-layout");
  const std::string out = captured([&] { vtlog::log_warn(handle, "value %d", 42); });
  // MatchesRegex has to match the whole capture, so a second line or a stray prefix fails too.
  EXPECT_THAT(out, MatchesRegex(R"(\[[0-9-]+ [0-9:.]+\] \[write-layout\] \[warning\] value 42)"
                                "\n"));
}

TEST(LogWrite, LongMessageIsCutTo2047Characters) {
  vtlog::create_stdout_log("write-long");
  auto handle = vtlog::get_log_safe("write-long");
  const std::string text(3000, 'x');
  const std::string out = captured([&] { vtlog::log_info(handle, "%s", text.c_str()); });
  // The bracket before and the newline after pin the exact length: a 2048th x would stand where
  // the newline is expected.
  EXPECT_THAT(out, HasSubstr("] " + std::string(2047, 'x') + "\n"));
}

TEST(LogWrite, BracesAndPercentInTheMessageAppearUnchanged) {
  vtlog::create_stdout_log("write-braces");
  auto handle = vtlog::get_log_safe("write-braces");
  // As the argument of %s the text is not parsed by printf; the braces then show that the finished
  // message is not taken as a spdlog format string either.
  const std::string out = captured([&] { vtlog::log_info(handle, "%s", "a {} b % c {0}"); });
  EXPECT_THAT(out, HasSubstr("] a {} b % c {0}\n"));
}

TEST(LogLevels, NewLoggerWritesInfoAndAboveOnly) {
  vtlog::create_stdout_log("levels-default");
  auto handle = vtlog::get_log_safe("levels-default");
  const std::string out = captured([&] {
    // The zero results prove the drop at the call itself, before the captured text is looked at.
    EXPECT_EQ(vtlog::log(handle, vtlog::kLevelTrace, "trace"), 0);
    EXPECT_EQ(vtlog::log(handle, vtlog::kLevelDebug, "debug"), 0);
    vtlog::log_info(handle, "info");
    vtlog::log_warn(handle, "warn");
    vtlog::log_error(handle, "error");
    vtlog::log_critical(handle, "critical");
  });
  EXPECT_THAT(out, testing::Not(HasSubstr("debug")));
  EXPECT_THAT(out, HasSubstr("[info] info"));
  EXPECT_THAT(out, HasSubstr("[warning] warn"));
  EXPECT_THAT(out, HasSubstr("[error] error"));
  EXPECT_THAT(out, HasSubstr("[critical] critical"));
}

TEST(LogLevels, OffSilencesEverything) {
  vtlog::create_stdout_log("levels-off");
  vtlog::set_log_level("levels-off", vtlog::kLevelOff);
  auto handle = vtlog::get_log_safe("levels-off");
  const std::string out = captured([&] {
    EXPECT_EQ(vtlog::log(handle, vtlog::kLevelCritical, "x"), 0);
    vtlog::log_error(handle, "x");
  });
  EXPECT_EQ(out, "");
}

TEST(LogLevels, MessageLevelsOutsideTheRangeAreDropped) {
  vtlog::create_stdout_log("levels-range");
  // With the logger at trace the threshold lets the lowest level through, so the zeros below come
  // from the range check on the message level.
  vtlog::set_log_level("levels-range", vtlog::kLevelTrace);
  auto handle = vtlog::get_log_safe("levels-range");
  const std::string out = captured([&] {
    for (int level : {-1, 6, 7, 1000, -1000}) EXPECT_EQ(vtlog::log(handle, level, "x"), 0);
  });
  EXPECT_EQ(out, "");
}

TEST(LogLevels, LoggerLevelsBeyondOffSilenceAndBelowTraceAdmitAll) {
  vtlog::create_stdout_log("levels-high");
  vtlog::create_stdout_log("levels-low");
  vtlog::set_log_level("levels-high", 7);
  vtlog::set_log_level("levels-low", -3);
  EXPECT_EQ(vtlog::log(vtlog::get_log_safe("levels-high"), vtlog::kLevelCritical, "x"), 0);
  const std::string out = captured([&] {
    EXPECT_EQ(vtlog::log(vtlog::get_log_safe("levels-low"), vtlog::kLevelTrace, "t"), 1);
  });
  EXPECT_THAT(out, HasSubstr("[trace] t"));
}

TEST(LogLevels, SilentLoggerReportsAdmittedMessages) {
  // The return value reports that the level was admitted, not that something was written: this
  // logger discards its output and still gives 1.
  EXPECT_EQ(vtlog::log(vtlog::get_log_safe("none"), vtlog::kLevelInfo, "x"), 1);
}

TEST(LogRegistry, CreatingTwiceKeepsTheFirstLoggerAndItsLevel) {
  vtlog::create_stdout_log("registry-twice");
  auto first = vtlog::get_log_safe("registry-twice");
  vtlog::set_log_level("registry-twice", vtlog::kLevelError);
  vtlog::create_stdout_log("registry-twice");
  EXPECT_EQ(vtlog::get_log_safe("registry-twice"), first);
  // A warning is still refused, so the second creation did not reset the level from error to a new
  // logger's default.
  EXPECT_EQ(vtlog::log(first, vtlog::kLevelWarn, "x"), 0);
}

TEST(LogRegistry, UnregisteredNamesAreIgnored) {
  vtlog::set_log_level("registry-absent", vtlog::kLevelDebug);
  vtlog::destroy_log("registry-absent");
  EXPECT_EQ(vtlog::get_log_safe("registry-absent"), vtlog::get_log_safe("none"));
}

TEST(LogRegistry, HandleStaysUsableAfterDestroy) {
  vtlog::create_stdout_log("registry-destroyed");
  auto handle = vtlog::get_log_safe("registry-destroyed");
  vtlog::destroy_log("registry-destroyed");
  EXPECT_EQ(vtlog::get_log_safe("registry-destroyed"), vtlog::get_log_safe("none"));
  // Destroying took the name out of the table, but the handle fetched earlier still reaches a
  // working logger.
  const std::string out = captured([&] { vtlog::log_info(handle, "still here"); });
  EXPECT_THAT(out, HasSubstr("still here"));
}

TEST(LogRegistry, NoneIsReservedForTheSilentLogger) {
  auto none = vtlog::get_log_safe("none");
  vtlog::create_stdout_log("none");
  vtlog::destroy_log("none");
  EXPECT_EQ(vtlog::get_log_safe("none"), none);
  const std::string out = captured([&] { vtlog::log_critical(none, "swallowed"); });
  EXPECT_EQ(out, "");
}

TEST(LogRegistry, FileLoggerWritesToItsFile) {
  const std::string path = testing::TempDir() + "/log_helpers_file.log";
  vtlog::create_file_log("registry-file", path.c_str(), true);
  vtlog::log_error(vtlog::get_log_safe("registry-file"), "to file %s", "ok");
  // File output is buffered, so without the flush the read below could find the file still empty.
  spdlog::get("registry-file")->flush();
  std::ifstream file(path);
  const std::string content((std::istreambuf_iterator<char>(file)), {});
  EXPECT_THAT(content, MatchesRegex(R"(\[.*\] \[registry-file\] \[error\] to file ok)"
                                    "\n"));
  vtlog::destroy_log("registry-file");
}

TEST(LogConcurrency, RacingCreatorsMakeOneLogger) {
  constexpr int kThreads = 8;
  std::atomic<int> ready{0};
  // Sized before the threads start, so each thread writes its own element and nothing reallocates;
  // join comes before the reads.
  std::vector<vtlog::LogHandle> handles(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      // Spins until all eight threads have arrived, so that the creations overlap as much as
      // possible.
      while (ready.load() < kThreads) {
      }
      vtlog::create_stdout_log("concurrency-race");
      handles[i] = vtlog::get_log_safe("concurrency-race");
      vtlog::set_log_level("concurrency-race", vtlog::kLevelOff);
      vtlog::log_info(handles[i], "from %d", i);
    });
  }
  for (auto& t : threads) t.join();
  for (auto h : handles) EXPECT_EQ(h, handles[0]);
  EXPECT_NE(handles[0], vtlog::get_log_safe("none"));
}

}  // namespace
