// Times the stages of one generator call: reading the XML into the model,
// generating each output, rendering it as text, and the three together in
// one pass; and a whole call as the macros make it (through the C interface
// the host crate calls, which makes the pieces on worker threads). Inputs: the core protocol,
// xdg-shell, the fixtures, and synthetic protocols at 1, 10 and 100 times the size of the core
// protocol (written into the build tree by synth_protocol).
//
// Names: BM_<Stage>/<mode>/<input>; BM_Macro's times are wall-clock times. Filter with
// --benchmark_filter, e.g.
// `--benchmark_filter='/synthetic-100x'`.
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "allocator.h"
#include "capi/wlgen_capi.h"
#include "client_gen.h"
#include "interfaces.h"
#include "lib.h"
#include "parse.h"
#include "server_gen.h"
#include "tokenstream/token_stream.h"

namespace {

struct Input {
  std::string label;  // file name without .xml
  std::string path;
};

std::vector<Input> inputs() {
  const std::string src = WLGEN_BENCH_SOURCE;
  const std::string synth = WLGEN_BENCH_SYNTH;
  return {
      {"wayland", src + "/protocols/wayland.xml"},
      {"xdg-shell", src + "/protocols/xdg-shell.xml"},
      {"every_arg", src + "/fixtures/every_arg.xml"},
      {"roundtrip", src + "/fixtures/roundtrip.xml"},
      {"runtime_sample", src + "/fixtures/runtime_sample.xml"},
      {"untyped_new_id", src + "/fixtures/untyped_new_id.xml"},
      {"wire", src + "/fixtures/wire.xml"},
      {"synthetic-1x", synth + "/synthetic-1x.xml"},
      {"synthetic-10x", synth + "/synthetic-10x.xml"},
      {"synthetic-100x", synth + "/synthetic-100x.xml"},
  };
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

wlgen::Protocol load(const std::string& text) {
  std::istringstream in(text);
  return wlgen::parse_stream(in);
}

enum class Mode { Interfaces, Client, Server };
const char* const kModeNames[] = {"interfaces", "client", "server"};

wlgen::ts::TokenStream generate(Mode mode, const wlgen::Protocol& p) {
  switch (mode) {
    case Mode::Interfaces:
      return wlgen::interfaces::generate(p, true);
    case Mode::Client:
      return wlgen::client_gen::generate_client_objects(p);
    case Mode::Server:
      return wlgen::server_gen::generate_server_objects(p);
  }
  return {};
}

// Whether the generator accepts the input in this mode (the wire fixture
// has an untyped object argument in a request, which the client refuses).
bool generates(Mode mode, const wlgen::Protocol& p) {
  try {
    generate(mode, p);
    return true;
  } catch (...) {
    return false;
  }
}

void BM_Read(benchmark::State& state, std::string path) {
  const std::string text = read_file(path);
  for (auto _ : state) benchmark::DoNotOptimize(load(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_Generate(benchmark::State& state, Mode mode, std::string path) {
  const wlgen::Protocol protocol = load(read_file(path));
  if (!generates(mode, protocol)) return state.SkipWithError("refused by the generator");
  std::size_t tokens = 0;
  for (auto _ : state) {
    wlgen::ts::TokenStream out = generate(mode, protocol);
    tokens = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["tokens"] = static_cast<double>(tokens);
}

void BM_Render(benchmark::State& state, Mode mode, std::string path) {
  const wlgen::Protocol protocol = load(read_file(path));
  if (!generates(mode, protocol)) return state.SkipWithError("refused by the generator");
  const wlgen::ts::TokenStream out = generate(mode, protocol);
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = wlgen::ts::render(out);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

// Read, generate and render, as one CLI call does (without the file I/O);
// `modes` holds one mode or all three, each reading the file anew.
void BM_Whole(benchmark::State& state, std::vector<Mode> modes, std::string path) {
  const std::string text = read_file(path);
  for (Mode m : modes) {
    if (!generates(m, load(text))) return state.SkipWithError("refused by the generator");
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    bytes = 0;
    for (Mode m : modes) {
      std::string out = wlgen::ts::render(generate(m, load(text)));
      bytes += out.size();
      benchmark::DoNotOptimize(out);
    }
  }
  state.counters["input_bytes"] = static_cast<double>(text.size());
  state.counters["output_bytes"] = static_cast<double>(bytes);
}

// One macro call through the C interface: argument token in, text out.
void BM_Macro(benchmark::State& state, Mode mode, std::string path) {
  const std::string literal = "\"" + path + "\"";
  const wlgen_token token{WLGEN_TOKEN_LITERAL, 0, 0, 0, literal.data(), literal.size()};
  const std::uint32_t modes[] = {WLGEN_MODE_INTERFACES, WLGEN_MODE_CLIENT, WLGEN_MODE_SERVER};
  std::size_t bytes = 0;
  for (auto _ : state) {
    wlgen_result r;
    wlgen_generate(modes[static_cast<int>(mode)], &token, 1, nullptr, 0, &r);
    if (r.is_error != 0) {
      wlgen_result_free(&r);
      return state.SkipWithError("refused by the generator");
    }
    bytes = r.text_len;
    wlgen_result_free(&r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void register_all() {
  const Mode modes[] = {Mode::Interfaces, Mode::Client, Mode::Server};
  for (const Input& in : inputs()) {
    auto tune = [&](benchmark::internal::Benchmark* b) {
      b->Unit(benchmark::kMillisecond);
      if (in.label == "synthetic-100x") b->Iterations(3);
    };
    tune(benchmark::RegisterBenchmark(("BM_Read/" + in.label).c_str(), BM_Read, in.path));
    for (Mode m : modes) {
      const std::string suffix = std::string(kModeNames[static_cast<int>(m)]) + "/" + in.label;
      tune(
          benchmark::RegisterBenchmark(("BM_Generate/" + suffix).c_str(), BM_Generate, m, in.path));
      tune(benchmark::RegisterBenchmark(("BM_Render/" + suffix).c_str(), BM_Render, m, in.path));
      tune(benchmark::RegisterBenchmark(("BM_Whole/" + suffix).c_str(), BM_Whole,
                                        std::vector<Mode>{m}, in.path));
      tune(benchmark::RegisterBenchmark(("BM_Macro/" + suffix).c_str(), BM_Macro, m, in.path)
               ->UseRealTime());
    }
    tune(benchmark::RegisterBenchmark(("BM_Whole/all/" + in.label).c_str(), BM_Whole,
                                      std::vector<Mode>(std::begin(modes), std::end(modes)),
                                      in.path));
  }
}

}  // namespace

int main(int argc, char** argv) {
  // As the CLI does, so that the stages are timed as they run there.
  wlgen::keep_freed_memory();
  register_all();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
