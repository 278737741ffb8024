// Micro-benchmarks of the pure functions on the service's request and log paths: the start body
// decoder, route dispatch, the log ring and the Windows command-line quoting.
//
//   bench/micro                       build linux-release and run them all
//   bench/micro --benchmark_filter=Decode
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/command_line.hpp"
#include "managed/log_ring.hpp"
#include "protocol/output_lines.hpp"
#include "protocol/routes.hpp"
#include "protocol/start_params.hpp"

namespace {

using qh::protocol::decode_start_params;
using qh::protocol::RequestHead;
using qh::protocol::Router;

// ---------------------------------------------------------------------------------------------
// Start body decoder

void decode(benchmark::State& state, const std::string& body) {
  for (auto _ : state) {
    auto result = decode_start_params(body);
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(body.size()));
}

void BM_DecodeStartParams_Typical(benchmark::State& state) {
  decode(state, R"({"path":"/opt/quorvel/bin/quorvel-helper-sample","arg":"--profile default"})");
}
BENCHMARK(BM_DecodeStartParams_Typical);

void BM_DecodeStartParams_ArrayForm(benchmark::State& state) {
  decode(state, R"(["/opt/quorvel/bin/quorvel-helper-sample","--profile default"])");
}
BENCHMARK(BM_DecodeStartParams_ArrayForm);

void BM_DecodeStartParams_Escapes(benchmark::State& state) {
  decode(state,
         R"({ "path" : "C:\\Program Files\\Quorvel\\helper.exe", "arg" : "caf\u00e9 \"quoted\" \ud83d\ude00\n" })");
}
BENCHMARK(BM_DecodeStartParams_Escapes);

void BM_DecodeStartParams_SkippedMembers(benchmark::State& state) {
  decode(state,
         R"({"version":3,"env":{"A":[1,2,3,{"b":null}],"C":true},"path":"/bin/x","tags":["a","b"],"arg":"y"})");
}
BENCHMARK(BM_DecodeStartParams_SkippedMembers);

// An argument as long as a Windows command line may be.
void BM_DecodeStartParams_LongArg(benchmark::State& state) {
  decode(state, R"({"path":"/bin/x","arg":")" + std::string(32000, 'a') + R"("})");
}
BENCHMARK(BM_DecodeStartParams_LongArg);

void BM_DecodeStartParams_Fault(benchmark::State& state) {
  decode(state, R"({"path":"/bin/x","arg":"y",})");
}
BENCHMARK(BM_DecodeStartParams_Fault);

// ---------------------------------------------------------------------------------------------
// Route dispatch, with handlers that do nothing

Router trivial_router() {
  return Router(qh::protocol::Handlers{
      [](qh::protocol::StartParams, const qh::protocol::RequestOrigin&) { return std::string(); },
      [](const qh::protocol::RequestOrigin&) { return std::string(); },
      [] { return std::make_shared<const std::string>("1\n\n2\n"); },
  });
}

RequestHead head(std::string_view method, std::string_view target,
                 std::optional<std::string_view> content_type = std::nullopt) {
  RequestHead h;
  h.method = method;
  h.target = target;
  h.content_type = content_type;
  return h;
}

void serve(benchmark::State& state, const RequestHead& h, std::string_view body = {}) {
  const Router router = trivial_router();
  for (auto _ : state) {
    qh::protocol::Reply reply = router.serve(h, body);
    benchmark::DoNotOptimize(reply);
  }
}

void BM_RouterRoute_Ping(benchmark::State& state) {
  const Router router = trivial_router();
  const RequestHead h = head("GET", "/ping");
  for (auto _ : state) {
    qh::protocol::Routing routing = router.route(h);
    benchmark::DoNotOptimize(routing);
  }
}
BENCHMARK(BM_RouterRoute_Ping);

void BM_RouterServe_Ping(benchmark::State& state) { serve(state, head("GET", "/ping")); }
BENCHMARK(BM_RouterServe_Ping);

void BM_RouterServe_Logs(benchmark::State& state) { serve(state, head("GET", "/logs")); }
BENCHMARK(BM_RouterServe_Logs);

void BM_RouterServe_Stop(benchmark::State& state) { serve(state, head("POST", "/stop")); }
BENCHMARK(BM_RouterServe_Stop);

void BM_RouterServe_Start(benchmark::State& state) {
  serve(state, head("POST", "/start", "application/json; charset=utf-8"),
        R"({"path":"/opt/quorvel/bin/quorvel-helper-sample","arg":"--profile default"})");
}
BENCHMARK(BM_RouterServe_Start);

void BM_RouterServe_MethodNotAllowed(benchmark::State& state) { serve(state, head("DELETE", "/ping")); }
BENCHMARK(BM_RouterServe_MethodNotAllowed);

void BM_RouterServe_UnsupportedMediaType(benchmark::State& state) {
  serve(state, head("POST", "/start", "text/plain"), "{}");
}
BENCHMARK(BM_RouterServe_UnsupportedMediaType);

void BM_RouterServe_UnknownPath(benchmark::State& state) { serve(state, head("GET", "/favicon.ico")); }
BENCHMARK(BM_RouterServe_UnknownPath);

// ---------------------------------------------------------------------------------------------
// Log ring (process-wide; every benchmark fills it first)

void fill_ring(std::size_t entry_size) {
  const std::string entry(entry_size, 'x');
  for (std::size_t i = 0; i < qh::managed::kLogRingCapacity; ++i) qh::managed::log_ring_append(entry);
}

// A short line, as the sample program's burst mode writes them.
void BM_LogRingAppend_Short(benchmark::State& state) {
  fill_ring(12);
  const std::string line = "line 1000000";
  for (auto _ : state) qh::managed::log_ring_append(line);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_LogRingAppend_Short);

// What the output reader does with one 64 KiB pipe read of short lines: check its lines and
// append the newest 100 (the older ones would be pushed out at once).
void BM_CaptureFloodChunk(benchmark::State& state) {
  fill_ring(12);
  std::string chunk;
  for (int i = 1; chunk.size() < 64 * 1024 - 16; ++i) chunk += "line " + std::to_string(1000000 + i) + "\n";
  const auto lines = static_cast<std::int64_t>(std::count(chunk.begin(), chunk.end(), '\n'));
  qh::managed::LogRingSink ring;
  qh::protocol::OutputLines splitter;
  for (auto _ : state) splitter.feed(chunk, ring);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * lines);
}
BENCHMARK(BM_CaptureFloodChunk);

void BM_LogRingAppend_Sized(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  fill_ring(size);
  const std::string line(size, 'y');
  for (auto _ : state) qh::managed::log_ring_append(line);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_LogRingAppend_Sized)->Arg(120)->Arg(4096);

void BM_LogRingRender_Full(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  fill_ring(size);
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = qh::managed::log_ring_render();
    bytes += text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_LogRingRender_Full)->Arg(12)->Arg(120)->Arg(4096);

// ---------------------------------------------------------------------------------------------
// Windows command-line quoting

void quote(benchmark::State& state, std::string_view path, const std::string& arg) {
  for (auto _ : state) {
    std::string line = qh::windows_command_line(path, arg);
    benchmark::DoNotOptimize(line);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(path.size() + arg.size()));
}

constexpr std::string_view kWindowsPath = R"(C:\Program Files\Quorvel\quorvel-helper-sample.exe)";

void BM_WindowsCommandLine_Plain(benchmark::State& state) { quote(state, kWindowsPath, "--verbose"); }
BENCHMARK(BM_WindowsCommandLine_Plain);

void BM_WindowsCommandLine_Quoted(benchmark::State& state) {
  quote(state, kWindowsPath, R"(a "quoted" word\ and C:\dir with space\)");
}
BENCHMARK(BM_WindowsCommandLine_Quoted);

void BM_WindowsCommandLine_Long(benchmark::State& state) {
  std::string arg;
  while (arg.size() < 32000) arg += R"(C:\some dir\"x" )";
  quote(state, kWindowsPath, arg);
}
BENCHMARK(BM_WindowsCommandLine_Long);

}  // namespace

BENCHMARK_MAIN();
