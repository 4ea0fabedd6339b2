// Cost of what the sender does with every received message: parse the text,
// validate it, and merge it into the open batch, closing (dumping) the batch
// when the next message would not fit. Figures per message; the dump of each
// closed batch is included, spread over its messages. "allocs/msg" counts
// the calls of the global operator new per message.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "../testing/counted_new.h"
#include "timeseries_batch.h"
#include "timeseries_helpers.h"
#include "timeseries_parse.h"
#include "timeseries_reader.h"

namespace {

using nlohmann::json;

using counted_new::AllocationCounter;

constexpr std::size_t kBatchLimit = 307200;

const vtlog::LogHandle& silent_log() {
  static const vtlog::LogHandle handle = vtlog::get_log_safe("");
  return handle;
}

// 131-byte messages of one tag with one datapoint, over `names` tag names
// and `sites` values of the one attribute.
std::vector<std::string> one_tag_messages(int names, int sites = 0) {
  std::vector<std::string> messages;
  char text[256];
  char site[16];
  for (int i = 0; i < 4096; ++i) {
    if (sites == 0) {
      std::snprintf(site, sizeof site, "plant");
    } else {
      std::snprintf(site, sizeof site, "p%04d", i % sites);
    }
    std::snprintf(text, sizeof text,
                  R"({"messageId":"m-%05d","body":[{"name":"line3.press%02d.temp",)"
                  R"("datapoints":[[%lld,73.25,3]],"attributes":{"site":"%s"}}]})",
                  i, i % names, 1765960000000LL + i, site);
    messages.emplace_back(text);
  }
  return messages;
}

// Messages of twenty tags with ten datapoints each.
std::vector<std::string> twenty_tag_messages() {
  std::vector<std::string> messages;
  for (int i = 0; i < 256; ++i) {
    json body = json::array();
    for (int t = 0; t < 20; ++t) {
      json datapoints = json::array();
      for (int d = 0; d < 10; ++d) {
        datapoints.push_back({1765960000000LL + i * 10 + d, 20.0 + d * 0.25, 3});
      }
      body.push_back({{"name", "line3.press07.sensor" + std::to_string(t)},
                      {"datapoints", datapoints},
                      {"attributes", {{"site", "plant"}, {"unit", "C"}}}});
    }
    messages.push_back(json{{"messageId", "m-" + std::to_string(i)}, {"body", body}}.dump());
  }
  return messages;
}

// The load tool's messages (timeseries_load.cpp): `tags` tags of
// `datapoints` datapoints each, one-tag messages padded to 131 bytes.
std::vector<std::string> load_tool_messages(int tags, int datapoints) {
  std::string pad;
  const auto message = [&](long long index) {
    json body = json::array();
    for (int t = 0; t < tags; ++t) {
      json points = json::array();
      for (int d = 0; d < datapoints; ++d) {
        points.push_back({1700000000000 + index * datapoints + d, 1.5});
      }
      json tag = {{"name", "pump.sensor" + std::to_string(t)}, {"datapoints", points}};
      tag["attributes"] = {{"site", "north"}, {"pad", pad}};
      body.push_back(tag);
    }
    return json{{"messageId", 1}, {"body", body}}.dump();
  };
  while (tags == 1 && message(0).size() < 131) pad += 'x';
  std::vector<std::string> messages;
  for (int i = 0; i < 1024; ++i) messages.push_back(message(i));
  return messages;
}

// How a message gets into the batch: parsed into a JSON value, validated and
// merged (the full path), or read in one pass (the sender's path, which
// falls back to the full path for what the reader leaves).
enum class Path { kFull, kOnePass };

// What the sender does per message, with the batch closed when full.
void run_messages(benchmark::State& state, const std::vector<std::string>& messages, bool validate,
                  Path path = Path::kFull) {
  const TimeSeriesHelpers helpers(silent_log(), validate);
  TimeSeriesBatch batch(silent_log(), validate);
  TimeSeriesMessageReader reader(validate);
  std::size_t i = 0;
  std::size_t batches = 0;
  std::size_t bytes = 0;
  const AllocationCounter allocations;
  for (auto _ : state) {
    const std::string& text = messages[i++ % messages.size()];
    bytes += text.size();
    TSParseResult parsed;
    const bool one_pass = path == Path::kOnePass && reader.read(text);
    if (!one_pass) {
      parsed = parse_ts_message(text);
      if (!parsed.ok() || !helpers.is_valid_ts_data(parsed.message)) {
        state.SkipWithError("message refused");
        break;
      }
    }
    const auto try_add = [&] {
      return one_pass ? batch.try_add_tags(reader.tags(), kBatchLimit)
                      : batch.try_add(parsed.message, kBatchLimit);
    };
    auto result = try_add();
    if (result == TimeSeriesBatch::AddResult::kFull) {
      TimeSeriesBatch closed = batch.take();
      benchmark::DoNotOptimize(closed.dump());
      ++batches;
      result = try_add();
    }
    if (result != TimeSeriesBatch::AddResult::kAdded) {
      state.SkipWithError("message not added");
      break;
    }
  }
  allocations.report(state);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["batches"] = static_cast<double>(batches);
}

void BM_OneTagMessage(benchmark::State& state) {
  static const auto messages = one_tag_messages(static_cast<int>(state.range(0)));
  run_messages(state, messages, true);
}
BENCHMARK(BM_OneTagMessage)->Arg(1);

void BM_OneTagMessageManyNames(benchmark::State& state) {
  static const auto messages = one_tag_messages(100);
  run_messages(state, messages, true);
}
BENCHMARK(BM_OneTagMessageManyNames);

// One name, a thousand attribute values: a batch of many tags sharing a name.
void BM_OneTagMessageManyAttributes(benchmark::State& state) {
  static const auto messages = one_tag_messages(1, 1000);
  run_messages(state, messages, true);
}
BENCHMARK(BM_OneTagMessageManyAttributes);

void BM_OneTagMessageNoValidation(benchmark::State& state) {
  static const auto messages = one_tag_messages(1);
  run_messages(state, messages, false);
}
BENCHMARK(BM_OneTagMessageNoValidation);

void BM_TwentyTagsTenDatapoints(benchmark::State& state) {
  static const auto messages = twenty_tag_messages();
  run_messages(state, messages, true);
}
BENCHMARK(BM_TwentyTagsTenDatapoints);

// The sender's path, one pass over each message.
void BM_OneTagMessageOnePass(benchmark::State& state) {
  static const auto messages = one_tag_messages(1);
  run_messages(state, messages, true, Path::kOnePass);
}
BENCHMARK(BM_OneTagMessageOnePass);

void BM_OneTagMessageManyNamesOnePass(benchmark::State& state) {
  static const auto messages = one_tag_messages(100);
  run_messages(state, messages, true, Path::kOnePass);
}
BENCHMARK(BM_OneTagMessageManyNamesOnePass);

void BM_OneTagMessageManyAttributesOnePass(benchmark::State& state) {
  static const auto messages = one_tag_messages(1, 1000);
  run_messages(state, messages, true, Path::kOnePass);
}
BENCHMARK(BM_OneTagMessageManyAttributesOnePass);

void BM_OneTagMessageNoValidationOnePass(benchmark::State& state) {
  static const auto messages = one_tag_messages(1);
  run_messages(state, messages, false, Path::kOnePass);
}
BENCHMARK(BM_OneTagMessageNoValidationOnePass);

void BM_TwentyTagsTenDatapointsOnePass(benchmark::State& state) {
  static const auto messages = twenty_tag_messages();
  run_messages(state, messages, true, Path::kOnePass);
}
BENCHMARK(BM_TwentyTagsTenDatapointsOnePass);

// The load tool's shapes, both paths: 131-byte one-tag messages, and twenty
// tags of ten datapoints.
void BM_LoadToolMessage(benchmark::State& state) {
  static const auto one_tag = load_tool_messages(1, 1);
  static const auto twenty_tags = load_tool_messages(20, 10);
  const auto& messages = state.range(0) == 1 ? one_tag : twenty_tags;
  run_messages(state, messages, true, state.range(1) == 0 ? Path::kFull : Path::kOnePass);
  state.counters["bytes/msg"] = static_cast<double>(messages.front().size());
}
BENCHMARK(BM_LoadToolMessage)->ArgNames({"tags", "one_pass"})->ArgsProduct({{1, 20}, {0, 1}});

// The JSON library's own share of reading: its SAX parser over the 131-byte
// message with a handler that does nothing.
struct IgnoringHandler : nlohmann::json_sax<json> {
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }
};

void BM_LibrarySaxParseOnly(benchmark::State& state) {
  static const auto messages = load_tool_messages(1, 1);
  IgnoringHandler handler;
  std::size_t i = 0;
  const AllocationCounter allocations;
  for (auto _ : state) {
    const std::string& text = messages[i++ % messages.size()];
    benchmark::DoNotOptimize(json::sax_parse(text.data(), text.data() + text.size(), &handler));
  }
  allocations.report(state);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LibrarySaxParseOnly);

// The pieces of the one-tag path on their own.
void BM_ParseOneTagMessage(benchmark::State& state) {
  static const auto messages = one_tag_messages(1);
  std::size_t i = 0;
  const AllocationCounter allocations;
  for (auto _ : state) {
    benchmark::DoNotOptimize(parse_ts_message(messages[i++ % messages.size()]));
  }
  allocations.report(state);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseOneTagMessage);

void BM_ValidateOneTagMessage(benchmark::State& state) {
  const json message = json::parse(one_tag_messages(1).front());
  const TimeSeriesHelpers helpers(silent_log(), true);
  for (auto _ : state) benchmark::DoNotOptimize(helpers.is_valid_ts_data(message));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ValidateOneTagMessage);

// Merging does not slow down as the batch grows: the batch is filled to
// `range(0)` tags of distinct names before the measured messages merge in.
void BM_MergeIntoBatchOfTags(benchmark::State& state) {
  TimeSeriesBatch batch(silent_log(), true);
  for (int64_t t = 0; t < state.range(0); ++t) {
    json tag = {{"name", "tag" + std::to_string(t)},
                {"datapoints", json::array({json::array({1, 1})})}};
    batch.add(json{{"body", json::array({std::move(tag)})}});
  }
  const json message = json::parse(one_tag_messages(1).front());
  for (auto _ : state) {
    json copy = message;
    if (batch.try_add(copy, static_cast<std::size_t>(-1)) != TimeSeriesBatch::AddResult::kAdded) {
      state.SkipWithError("message not added");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MergeIntoBatchOfTags)->Arg(1)->Arg(10000)->Iterations(200000);

}  // namespace

BENCHMARK_MAIN();
