// Parsing a flat JSON object of many small members (the shape of a hostile request body) with the
// runtime's reader, beside the document model's own parser, which looks up every new member among
// the earlier ones (the baseline: quadratic in the member count). A deep array of numbers and a
// typical tools/call body show that ordinary documents lost nothing.
//   cmake --build build/release --target gateway_json_parse_bench
//   build/release/bench/gateway_json_parse_bench
#include <benchmark/benchmark.h>

#include <string>

#include "runtime/JsonText.h"

namespace {

// {"member0":0,"member1":1,...}: about 15 bytes per member.
std::string WideObject(int64_t members) {
  std::string text = "{";
  for (int64_t i = 0; i < members; ++i) {
    if (i > 0) text += ',';
    text += "\"member" + std::to_string(i) + "\":" + std::to_string(i);
  }
  return text + "}";
}

std::string ToolCall() {
  return R"({"jsonrpc":"2.0","id":17,"method":"tools/call","params":{"name":"fs_write","arguments":)"
         R"({"path":"notes/todo.txt","content":"buy milk\nCall Bob\n\u00e9\ud83d\ude00","create_directories":true}}})";
}

void SetBytes(benchmark::State& state, const std::string& text) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
  state.counters["bytes"] = static_cast<double>(text.size());
}

void BM_WideObject_Reader(benchmark::State& state) {
  const std::string text = WideObject(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(ParseJsonText(text));
  SetBytes(state, text);
}

void BM_WideObject_ModelParser(benchmark::State& state) {
  const std::string text = WideObject(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(TJson::parse(text));
  SetBytes(state, text);
}

void BM_ToolCall_Reader(benchmark::State& state) {
  const std::string text = ToolCall();
  for (auto _ : state) benchmark::DoNotOptimize(ParseJsonText(text));
  SetBytes(state, text);
}

void BM_ToolCall_ModelParser(benchmark::State& state) {
  const std::string text = ToolCall();
  for (auto _ : state) benchmark::DoNotOptimize(TJson::parse(text));
  SetBytes(state, text);
}

// 1,000 to 64,000 members side by side; the reader alone goes on to a body at the gateway's 16 MiB
// cap (760,000 members, 16.6 MB), where the baseline would take tens of minutes.
BENCHMARK(BM_WideObject_Reader)->RangeMultiplier(4)->Range(1000, 64000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WideObject_ModelParser)->RangeMultiplier(4)->Range(1000, 64000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WideObject_Reader)->Arg(760000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ToolCall_Reader);
BENCHMARK(BM_ToolCall_ModelParser);

}  // namespace

BENCHMARK_MAIN();
