// The forwarder against scripted lanes on real disk queues: what each send
// outcome does to the record and to the back-off, lanes held in their
// windows, failures inside a pass, and prompt stops.

#include "util/forwarder/forwarder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <vantrel/metrics/gateway_metrics.h>
#include <vantrel/metrics/health_reasons.h>
#include <vantrel/metrics/metrics.h>

#include "test_helpers.h"

namespace {

using nimbrel::Forwarder;
using nimbrel::ForwarderLane;
using nimbrel::SendOutcome;
using std::chrono::milliseconds;

// Runs a real forwarder thread over disk-backed queues in a temporary directory, with lanes that
// answer from a script and a stall back-off that counts its calls. The fixture builds queues, then
// lanes on them, then the forwarder, and start() registers the lanes before the thread runs. Tests
// then poll atomics, or the send log under a lane's mutex, until the expected state shows, and
// compare exact counts. Later tests read the process-wide metrics registry and health reasons.
// Sleeps and windows of 600 s are not meant to run out: a test that gets past one shows it was cut
// short or bypassed.
constexpr vtr::BackoffPolicy::Limits kNoWindow{milliseconds(0), milliseconds(0)};
constexpr vtr::BackoffPolicy::Limits kLongWindow{milliseconds(600000), milliseconds(600000)};

// Counts the stall back-off's steps. Sleeps `sleep_ms` once updated (0: not
// at all), in the real, interruptible way.
class CountingBackoff : public ConnBackoff {
 public:
  explicit CountingBackoff(int32_t sleep_ms = 0) : sleep_ms_(sleep_ms) {}
  void update_backoff() override {
    ++updates;
    // The same sleep at each step, however many failures came before.
    backoff_ms = sleep_ms_;
  }
  void reset_backoff() override {
    ++resets;
    ConnBackoff::reset_backoff();
  }
  void do_backoff() override {
    // Counted before the base class sleeps, so a test that sees the count rise knows the thread is
    // in the sleep or about to enter it.
    ++sleeps;
    ConnBackoff::do_backoff();
  }
  std::atomic<int> updates{0};
  std::atomic<int> resets{0};
  std::atomic<int> sleeps{0};

 private:
  int32_t sleep_ms_;
};

// A lane whose sends follow a script (then `otherwise`), recording what the
// forwarder did. Its own thread only, except for the atomics and `mutex`.
class ScriptedLane : public ForwarderLane {
 public:
  ScriptedLane(DiskBackedQueue& queue, std::deque<SendOutcome> script,
               SendOutcome otherwise = SendOutcome::kDone,
               vtr::BackoffPolicy::Limits window = kNoWindow)
      : ForwarderLane(queue, window), script_(std::move(script)), otherwise_(otherwise) {}

  SendOutcome send(char* record, size_t length, bool again) override {
    std::lock_guard<std::mutex> lock(mutex);
    // Logged before the throw and the script, so an attempt that throws still shows in `sent`.
    sent.push_back(std::string(record, length) + (again ? "(again)" : ""));
    if (throw_once_) {
      // Cleared before throwing, so one send fails this way; the script keeps its entry for the
      // next attempt.
      throw_once_ = false;
      throw std::runtime_error("disk gone");
    }
    // With the script used up the lane repeats `otherwise_` without end: kDone lets the queue
    // drain, kRetry makes a lane that never succeeds.
    if (script_.empty()) return otherwise_;
    const SendOutcome outcome = script_.front();
    script_.pop_front();
    return outcome;
  }
  bool split(char* record, size_t length) override {
    std::lock_guard<std::mutex> lock(mutex);
    splits.emplace_back(record, length);
    return true;
  }
  void on_retry() override { ++retries; }
  void on_popped(size_t bytes) override {
    if (bytes > 0) ++pops;
  }

  void throw_once() { throw_once_ = true; }
  // Takes the mutex, which is not recursive: a test that already holds it must read `sent`
  // directly.
  size_t send_count() {
    std::lock_guard<std::mutex> lock(mutex);
    return sent.size();
  }

  std::mutex mutex;
  std::vector<std::string> sent;
  std::vector<std::string> splits;
  // Atomic so that tests can poll them while the forwarder's thread runs; the vectors above need
  // `mutex`.
  std::atomic<int> retries{0};
  std::atomic<int> pops{0};

 private:
  std::deque<SendOutcome> script_;
  SendOutcome otherwise_;
  std::atomic<bool> throw_once_{false};
};

// Owns everything the forwarder's thread touches, and stops the thread before
// any of it goes.
class ForwarderTest : public testing::Test {
 protected:
  ~ForwarderTest() override {
    // Null when a test never called start() or reset the forwarder itself.
    if (forwarder) vttest::must_finish([&] { forwarder->stop(); });
  }

  DiskBackedQueue& queue(const std::string& name, const std::vector<std::string>& records) {
    // Held by pointer, so the reference returned stays valid when `queues` grows.
    queues.push_back(std::make_unique<DiskBackedQueue>(dir.file(name), 1000000));
    for (const std::string& record : records) queues.back()->push(record.data(), record.size());
    return *queues.back();
  }

  ScriptedLane& lane(DiskBackedQueue& q, std::deque<SendOutcome> script,
                     SendOutcome otherwise = SendOutcome::kDone,
                     vtr::BackoffPolicy::Limits window = kNoWindow) {
    lanes.push_back(std::make_unique<ScriptedLane>(q, std::move(script), otherwise, window));
    return *lanes.back();
  }

  Forwarder& start(int32_t sleep_ms, const std::vector<ForwarderLane*>& lanes_in_order,
                   Forwarder::Hooks hooks = {}, vtr::metrics::Labels labels = {},
                   vtr::metrics::Labels lane_labels = {}) {
    // The forwarder takes this by reference. A second start() in one test would free the back-off
    // under a running forwarder.
    backoff = std::make_unique<CountingBackoff>(sleep_ms);
    forwarder = std::make_unique<Forwarder>(log, *backoff, std::move(hooks), std::move(labels));
    for (ForwarderLane* l : lanes_in_order) forwarder->add_lane(*l, lane_labels);
    forwarder->start(true);
    return *forwarder;
  }

  // Members go in reverse order: the forwarder first, then the state its hooks write, the
  // back-off, the lanes, the queues, and last the directory with their files. Moving `forwarder`
  // up would break that.
  vttest::TempDir dir;
  vtlog::LogHandle log = vtlog::get_log_safe("forwarder_test");
  std::vector<std::unique_ptr<DiskBackedQueue>> queues;
  std::vector<std::unique_ptr<ScriptedLane>> lanes;
  std::unique_ptr<CountingBackoff> backoff;
  // What the hooks record.
  std::atomic<bool> quit{false};
  std::atomic<int> drained{0};
  std::mutex failures_mutex;
  std::vector<std::string> failures;
  std::unique_ptr<Forwarder> forwarder;
};

// ---- outcomes ------------------------------------------------------------------

struct OutcomeCase {
  // Becomes the test's name suffix, so it must be unique and fit in an identifier.
  const char* name;
  SendOutcome first;
  std::vector<std::string> sent;  // every send, in order
  std::vector<std::string> splits;
  int retries;        // on_retry calls
  int stall_updates;  // stall back-off steps
};

// GoogleTest finds this by argument-dependent lookup and prints the name in place of the struct's
// bytes.
void PrintTo(const OutcomeCase& c, std::ostream* out) { *out << c.name; }

class ForwarderOutcomeTest : public ForwarderTest,
                             public testing::WithParamInterface<OutcomeCase> {};

// The first record's first send gives the case's outcome, every later send
// kDone; both records must end up popped, exactly once each.
TEST_P(ForwarderOutcomeTest, OutcomeDecidesTheRecordAndTheBackOff) {
  const OutcomeCase& c = GetParam();
  DiskBackedQueue& q = queue("q", {"a", "b"});
  ScriptedLane& l = lane(q, {c.first});
  Forwarder& f = start(0, {&l});
  // The queue's size and the lane's callback are separate signs of a pop, so wait for both before
  // comparing counts.
  ASSERT_TRUE(vttest::wait_until([&] { return q.get_size() == 0 && l.pops == 2; }));
  EXPECT_TRUE(vttest::wait_until([&] { return f.healthy(); }));
  std::lock_guard<std::mutex> lock(l.mutex);
  EXPECT_EQ(l.sent, c.sent);
  EXPECT_EQ(l.splits, c.splits);
  EXPECT_EQ(l.retries, c.retries);
  EXPECT_EQ(backoff->updates, c.stall_updates);
}

// The Retry case traced: "a" uses up the scripted kRetry, so on_retry and the stall back-off step
// once each; "a(again)" and "b" then get kDone, three sends for two records. The other outcomes
// settle "a" in one send.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, ForwarderOutcomeTest,
    testing::Values(OutcomeCase{"Done", SendOutcome::kDone, {"a", "b"}, {}, 0, 0},
                    OutcomeCase{"Drop", SendOutcome::kDrop, {"a", "b"}, {}, 0, 0},
                    OutcomeCase{"Split", SendOutcome::kSplit, {"a", "b"}, {"a"}, 0, 0},
                    OutcomeCase{"Retry", SendOutcome::kRetry, {"a", "a(again)", "b"}, {}, 1, 1}),
    [](const testing::TestParamInfo<OutcomeCase>& info) { return info.param.name; });

// The 600 s sleep cannot run out here, so the second and third sends must come from try_now(). The
// two scripted retries give two back-off steps, and the third send falls through to kDone.
TEST_F(ForwarderTest, RetryLowersHealthAndTheNextSuccessResetsTheBackOff) {
  DiskBackedQueue& q = queue("q", {"a"});
  ScriptedLane& l = lane(q, {SendOutcome::kRetry, SendOutcome::kRetry});
  Forwarder& f = start(600000, {&l});
  ASSERT_TRUE(vttest::wait_until([&] { return !f.healthy(); }));
  // Held in a long back-off: try_now cuts it short, once per call.
  f.try_now();
  ASSERT_TRUE(vttest::wait_until([&] { return l.send_count() == 2; }));
  // The second send returned kRetry as well, so an attempt alone does not restore health.
  EXPECT_FALSE(f.healthy());
  f.try_now();
  ASSERT_TRUE(vttest::wait_until([&] { return l.pops == 1 && f.healthy(); }));
  EXPECT_EQ(backoff->updates, 2);
  EXPECT_GE(backoff->resets, 1);
}

// A split path sends the parts with the stall back-off between failures.
TEST_F(ForwarderTest, RetryHelperRepeatsAnAttemptUntilItSettles) {
  // The queue is empty and this forwarder is never started: retry() runs on the test's own thread
  // and uses the lane for its on_retry calls.
  ScriptedLane& l = lane(queue("q", {}), {});
  CountingBackoff stall;
  Forwarder f(log, stall, {});
  int attempts = 0;
  // Attempts 1 and 2 return kRetry, each adding one on_retry call and one stall step. Attempt 3
  // returns kDrop, which ends the loop, resets the back-off and is handed back.
  const SendOutcome outcome =
      f.retry(l, [&] { return ++attempts < 3 ? SendOutcome::kRetry : SendOutcome::kDrop; });
  EXPECT_EQ(outcome, SendOutcome::kDrop);
  EXPECT_EQ(attempts, 3);
  EXPECT_EQ(l.retries, 2);
  EXPECT_EQ(stall.updates, 2);
  EXPECT_EQ(stall.resets, 1);
  EXPECT_TRUE(f.healthy());
}

// ---- lanes --------------------------------------------------------------------

// A lane that keeps failing waits in its window; the others go on.
TEST_F(ForwarderTest, FailingLaneWaitsInItsWindowWhileTheOthersDrain) {
  DiskBackedQueue& stuck_queue = queue("stuck", {"s"});
  DiskBackedQueue& flowing_queue = queue("flowing", {"f1", "f2"});
  ScriptedLane& stuck = lane(stuck_queue, {}, SendOutcome::kRetry, kLongWindow);
  ScriptedLane& flowing = lane(flowing_queue, {});
  Forwarder::Hooks hooks;
  // Denies a stall, so the forwarder takes no stall back-off, which would end in a retry of the
  // stuck lane too.
  hooks.stalled = [] { return false; };
  Forwarder& f = start(0, {&stuck, &flowing}, hooks);
  ASSERT_TRUE(vttest::wait_until([&] { return flowing.pops == 2; }));
  // Pushed once the first two are gone, so wake() has to bring a new pass, in which the stuck lane
  // would be sent again if its window did not hold it.
  flowing_queue.push("f3", 2);
  f.wake();
  ASSERT_TRUE(vttest::wait_until([&] { return flowing.pops == 3; }));
  EXPECT_EQ(stuck.send_count(), 1u);
  // The one-byte record is still queued: 16 bytes of overhead and 1 of payload.
  EXPECT_EQ(stuck_queue.get_size(), 17u);
  EXPECT_EQ(backoff->updates, 0);
  // Waiting in a window counts against health.
  EXPECT_FALSE(f.healthy());
}

// When nothing gets through the whole forwarder backs off, then tries every
// lane again, windows or not.
TEST_F(ForwarderTest, StallBacksOffAndThenRetriesEveryLane) {
  // With a single lane and no `stalled` hook, one failure stalls the whole forwarder: one step
  // without a sleep, then a second send although the lane's window has 600 s to run.
  ScriptedLane& l = lane(queue("q", {"a"}), {SendOutcome::kRetry}, SendOutcome::kDone, kLongWindow);
  start(0, {&l});
  ASSERT_TRUE(vttest::wait_until([&] { return l.pops == 1; }));
  EXPECT_EQ(backoff->updates, 1);
  std::lock_guard<std::mutex> lock(l.mutex);
  EXPECT_EQ(l.sent, (std::vector<std::string>{"a", "a(again)"}));
}

TEST_F(ForwarderTest, ExceptionInAPassIsReportedAndTheRecordTriedAgain) {
  ScriptedLane& l = lane(queue("q", {"a"}), {});
  l.throw_once();
  Forwarder::Hooks hooks;
  // Gets the exception's what() on the forwarder's thread, hence the lock around the shared list.
  hooks.failed = [this](const char* what) {
    std::lock_guard<std::mutex> lock(failures_mutex);
    failures.emplace_back(what);
  };
  Forwarder& f = start(0, {&l}, hooks);
  ASSERT_TRUE(vttest::wait_until([&] { return l.pops == 1; }));
  // A send that throws costs one stall step, just as a kRetry with nothing else getting through
  // does.
  EXPECT_EQ(backoff->updates, 1);
  EXPECT_TRUE(vttest::wait_until([&] { return f.healthy(); }));
  std::lock_guard<std::mutex> lock(failures_mutex);
  EXPECT_EQ(failures, std::vector<std::string>{"disk gone"});
}

TEST_F(ForwarderTest, DrainedHookRunsOnceTheQueuesAreEmpty) {
  DiskBackedQueue& q = queue("q", {"a"});
  ScriptedLane& l = lane(q, {});
  Forwarder::Hooks hooks;
  hooks.drained = [this] { ++drained; };
  Forwarder& f = start(0, {&l}, hooks);
  ASSERT_TRUE(vttest::wait_until([&] { return drained == 1; }));
  // The hook runs after the pop has been reported, so this needs no wait of its own.
  EXPECT_EQ(l.pops, 1);
  q.push("b", 1);
  f.wake();
  ASSERT_TRUE(vttest::wait_until([&] { return drained == 2; }));
  EXPECT_EQ(l.pops, 2);
}

// ---- stop ------------------------------------------------------------------------

struct StopCase {
  const char* name;
  bool through_quitting;  // the owner's flag and interrupt(), or stop()
};

void PrintTo(const StopCase& c, std::ostream* out) { *out << c.name; }

class ForwarderStopTest : public ForwarderTest, public testing::WithParamInterface<StopCase> {};

TEST_P(ForwarderStopTest, StopEndsALongBackOffPromptlyAndKeepsTheRecord) {
  DiskBackedQueue& q = queue("q", {"a"});
  ScriptedLane& l = lane(q, {}, SendOutcome::kRetry);
  Forwarder::Hooks hooks;
  hooks.quitting = [this] { return quit.load(); };
  Forwarder& f = start(600000, {&l}, hooks);
  // Stopping before the sleep is due would not show that a back-off can be interrupted.
  ASSERT_TRUE(vttest::wait_until([&] { return backoff->sleeps == 1; }));
  vttest::must_finish(
      [&] {
        if (GetParam().through_quitting) {
          // The flag goes up before interrupt(), so the thread finds it set when it wakes. stop()
          // follows in both cases.
          quit = true;
          f.interrupt();
        }
        f.stop();
      },
      milliseconds(2000));
  // Stopping must neither squeeze in one more send nor pop the record, whose 16 + 1 bytes stay on
  // the queue.
  EXPECT_EQ(l.send_count(), 1u);
  EXPECT_EQ(l.pops, 0);
  EXPECT_EQ(q.get_size(), 17u);
}

INSTANTIATE_TEST_SUITE_P(Ways, ForwarderStopTest,
                         testing::Values(StopCase{"Stop", false}, StopCase{"Quitting", true}),
                         [](const testing::TestParamInfo<StopCase>& info) {
                           return info.param.name;
                         });

TEST_F(ForwarderTest, StopWhileIdleOrNeverStartedReturnsPromptly) {
  ScriptedLane& l = lane(queue("q", {}), {});
  Forwarder& f = start(0, {&l});
  vttest::must_finish([&] { f.stop(); }, milliseconds(2000));
  // Borrows the back-off of the first forwarder, which has been stopped by now.
  Forwarder never_started(log, *backoff, {});
  vttest::must_finish([&] { never_started.stop(); }, milliseconds(2000));
}

// ---- metrics and health reasons ----------------------------------------------

// The value of the sample line `series` (name and labels) in a scrape of the
// process's registry; nullopt when it is not shown.
std::optional<double> scraped(const std::string& series) {
  const std::string text = vtr::metrics::Registry::instance().render();
  // The newline and the space pin the match to a whole series at the start of a line, so a longer
  // name with the same ending is not taken for it. The number follows directly.
  const std::string start = "\n" + series + " ";
  const size_t at = text.find(start);
  if (at == std::string::npos) return std::nullopt;
  return std::stod(text.substr(at + start.size()));
}

std::string series(const char* name, const std::string& block) {
  // The text must match the rendered label order, and the "TEST" and "t" that the tests pass to
  // start().
  return std::string(name) + "{block=\"" + block + "\",type=\"TEST\",topic=\"t\"}";
}

TEST_F(ForwarderTest, OutcomesAreCountedUnderTheLanesLabelsUntilTheForwarderGoes) {
  DiskBackedQueue& q = queue("q", {"aaa", "bb", "c", "dddd"});
  // In turn "aaa" is done, "bb" split, "c" dropped, and "dddd" retried and then done by default: 2
  // uploads and one of each other outcome.
  ScriptedLane& l =
      lane(q, {SendOutcome::kDone, SendOutcome::kSplit, SendOutcome::kDrop, SendOutcome::kRetry});
  start(0, {&l}, {}, vtr::metrics::block_labels("fw-outcomes", "TEST"), {{"topic", "t"}});
  // The figures are read as soon as the fourth pop is seen, so they must be in place before the
  // forwarder calls on_popped.
  ASSERT_TRUE(vttest::wait_until([&] { return l.pops == 4; }));
  const std::string block = "fw-outcomes";
  EXPECT_EQ(scraped(series("vantrel_batches_uploaded_total", block)), 2);
  EXPECT_EQ(scraped(series("vantrel_batches_split_total", block)), 1);
  EXPECT_EQ(scraped(series("vantrel_batches_dropped_total", block)), 1);
  EXPECT_EQ(scraped(series("vantrel_batches_retried_total", block)), 1);
  // Taken or sent in parts: "aaa", "bb" and "dddd" at its second attempt.
  EXPECT_EQ(scraped(series("vantrel_uploaded_bytes_total", block)), 9);
  // Each send is timed, the dropped record and the failed attempt included: four records and one
  // repeat make 5.
  EXPECT_EQ(scraped(series("vantrel_upload_duration_seconds_count", block)), 5);
  EXPECT_EQ(scraped(series("vantrel_queue_records", block)), 0);
  EXPECT_EQ(scraped(series("vantrel_queue_limit_bytes", block)), 1000000);
  EXPECT_EQ(scraped(series("vantrel_queue_damaged_spans_total", block)), 0);
  EXPECT_EQ(scraped(series("vantrel_queue_damaged_records_total", block)), 0);

  // The queue and the lane live on, so it is the forwarder's end that must take the series away.
  vttest::must_finish([&] { forwarder.reset(); });
  EXPECT_EQ(scraped(series("vantrel_batches_uploaded_total", block)), std::nullopt);
  EXPECT_EQ(vtr::metrics::HealthReasons::instance().reason_for(block), "");
}

TEST_F(ForwarderTest, LaneInItsWindowShowsTheBackOffInTheGaugeAndTheHealthReason) {
  DiskBackedQueue& q = queue("q", {"aa", "b"});
  ScriptedLane& l = lane(q, {}, SendOutcome::kRetry, kLongWindow);
  // The lane's window and then the stall back-off hold it for 600 s.
  Forwarder& f =
      start(600000, {&l}, {}, vtr::metrics::block_labels("fw-window", "TEST"), {{"topic", "t"}});
  ASSERT_TRUE(vttest::wait_until([&] { return l.retries == 1 && !f.healthy(); }));
  const std::string block = "fw-window";
  EXPECT_EQ(scraped(series("vantrel_backoff_seconds", block)), 600);
  EXPECT_EQ(scraped(series("vantrel_queue_records", block)), 2);
  // Payloads of 2 and 1 bytes with 16 bytes of overhead each: 35.
  EXPECT_EQ(scraped(series("vantrel_queue_bytes", block)), 2 * 16 + 3);
  EXPECT_EQ(vtr::metrics::HealthReasons::instance().reason_for(block),
            "topic \"t\": back-off in force, 600 s left");
}

TEST_F(ForwarderTest, QueueThatRefusedAPushIsTheHealthReasonUntilAPushIsTaken) {
  // Built by hand because queue() fixes the limit at 1000000 bytes.
  queues.push_back(std::make_unique<DiskBackedQueue>(dir.file("small"), 64));
  DiskBackedQueue& q = *queues.back();
  ScriptedLane& l = lane(q, {});
  start(0, {&l}, {}, vtr::metrics::block_labels("fw-full", "TEST"));
  const std::string too_big(64, 'x');
  // 64 bytes of payload and 16 of overhead make 80, over the limit of 64, and push reports the
  // refusal as 0. "fits" below needs only 20.
  EXPECT_EQ(q.push(too_big.data(), too_big.size()), 0u);
  // Checked without a wait, so the reason must follow from the push itself. It names no topic
  // because no lane labels were given.
  EXPECT_EQ(vtr::metrics::HealthReasons::instance().reason_for("fw-full"), "disk queue full");
  const std::string fits = "fits";
  EXPECT_GT(q.push(fits.data(), fits.size()), 0u);
  EXPECT_EQ(vtr::metrics::HealthReasons::instance().reason_for("fw-full"), "");
}

TEST_F(ForwarderTest, WithoutLabelsNothingIsExposed) {
  DiskBackedQueue& q = queue("q", {"a"});
  ScriptedLane& l = lane(q, {});
  start(0, {&l});
  ASSERT_TRUE(vttest::wait_until([&] { return l.pops == 1; }));
  // Searches the whole registry for the bare name, so it relies on the labelled forwarders of
  // earlier tests having taken their series with them.
  EXPECT_EQ(vtr::metrics::Registry::instance().render().find("vantrel_batches_uploaded_total"),
            std::string::npos);
}

}  // namespace
