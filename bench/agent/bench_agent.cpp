// The server agent end to end: commands per second through the long poll
// against the fake platform on loopback. Three figures from one store of
// 1,000,000 rows:
//   BM_CountThroughLongPoll  a dataset `count` command: poll, query, result
//   BM_RoundTripOnly         a command that runs nothing (unknown capability):
//                            the platform round trip alone
//   BM_QueryOnly             the same `count` answered by the store in process
// so that a command's time splits into round trip and query.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "agentd/agentd.h"
#include "base/files.h"
#include "base/json.h"
#include "client/client.h"
#include "dataset/dataset.h"
#include "support/fake_characters.h"
#include "support/fake_platform.h"

namespace {

using vux::json::Value;
using namespace std::chrono_literals;

constexpr int64_t kRows = 1000000;

// The store, the fake platform and a daemon polling it, made once.
struct World {
  vux::base::TempDir dir{"vux-bench-agent-*"};
  std::unique_ptr<vux::dataset::Store> store;
  vux::testsupport::FakePlatform platform;
  std::unique_ptr<vux::client::Client> client;
  vux::Context ctx = vux::Context::Background().WithCancel();
  std::thread daemon;
  size_t sent = 0;

  World() {
    ::setenv("VUX_SKILLS_DIR", dir.Join("skills").c_str(), 1);
    store = vux::dataset::Store::Open(dir.Join("agent"));
    vux::dataset::Schema s;
    s.Fields = {{"ip", "string"}, {"status", "number"}, {"ts", "timestamp"}};
    s.TimeField = "ts";
    int64_t row = 0;
    std::string pending;
    size_t at = 0;
    auto read = [&](char* p, size_t n) -> size_t {
      while (at == pending.size()) {
        if (row == kRows) return 0;
        pending.clear();
        at = 0;
        for (int i = 0; i < 1000 && row < kRows; i++, row++) {
          char line[128];
          int len = std::snprintf(line, sizeof line, "{\"ip\":\"10.0.%lld.%lld\",\"status\":%d,\"ts\":%lld}\n",
                                  static_cast<long long>((row >> 8) & 255), static_cast<long long>(row & 255),
                                  row % 5 == 0 ? 500 : 200, static_cast<long long>(1714564800 + row));
          pending.append(line, static_cast<size_t>(len));
        }
      }
      size_t k = std::min(n, pending.size() - at);
      pending.copy(p, k, at);
      at += k;
      return k;
    };
    store->Ingest("requests", s, read, {});

    client = std::make_unique<vux::client::Client>(platform.URL(), vux::testsupport::FakePlatform::kPAT);
    vux::agentd::Options o;
    o.Name = "bench-1";
    o.DataDir = dir.Join("agent");
    o.Version = "bench";
    o.Log = [](const std::string&) {};
    daemon = std::thread([this, o] { vux::agentd::Run(ctx, *client, o); });
  }
  ~World() {
    ctx.Cancel();
    daemon.join();
    store->Close();
  }

  // Sends one command and waits for its result.
  void Roundtrip(const Value& command) {
    platform.Characters().QueueCommands({command});
    sent++;
    if (!platform.Characters().WaitForAgentResults(sent, 60s)) throw std::runtime_error("no result");
  }
};

World& world() {
  static World* w = new World();
  return *w;
}

Value countCommand() {
  return Value{{"id", "c"}, {"capability", "dataset_query"}, {"input", {{"dataset", "requests"}, {"op", "count"}}}};
}

void BM_CountThroughLongPoll(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) w.Roundtrip(countCommand());
  state.counters["commands/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CountThroughLongPoll)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RoundTripOnly(benchmark::State& state) {
  World& w = world();
  Value cmd{{"id", "n"}, {"capability", "nothing"}, {"input", Value::object()}};
  for (auto _ : state) w.Roundtrip(cmd);
  state.counters["commands/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RoundTripOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_QueryOnly(benchmark::State& state) {
  World& w = world();
  vux::dataset::Query q;
  q.Dataset = "requests";
  q.Op = "count";
  for (auto _ : state) {
    vux::dataset::Result r = w.store->Run(q);
    if (r.Value.value_or(0) != kRows) state.SkipWithError("wrong count");
  }
}
BENCHMARK(BM_QueryOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
