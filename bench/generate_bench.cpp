// Times the stages of one macro call on real protocols: reading the XML into
// the model, generating each output, and rendering it as text.
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <string>

#include "client_gen.h"
#include "interfaces.h"
#include "parse.h"
#include "server_gen.h"
#include "tokenstream/token_stream.h"

namespace {

std::string read_file(const std::string& name) {
  std::ifstream in(std::string(WLGEN_BENCH_PROTOCOLS) + "/" + name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

wlgen::Protocol load(const std::string& text) {
  std::istringstream in(text);
  return wlgen::parse_stream(in);
}

const char* const kProtocols[] = {"wayland.xml", "xdg-shell.xml"};

void BM_Parse(benchmark::State& state) {
  const std::string text = read_file(kProtocols[state.range(0)]);
  for (auto _ : state) benchmark::DoNotOptimize(load(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.SetLabel(kProtocols[state.range(0)]);
}
BENCHMARK(BM_Parse)->DenseRange(0, 1);

template <class Gen>
void generate(benchmark::State& state, Gen gen) {
  const wlgen::Protocol protocol = load(read_file(kProtocols[state.range(0)]));
  std::size_t tokens = 0;
  for (auto _ : state) {
    wlgen::ts::TokenStream out = gen(protocol);
    tokens = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["tokens"] = static_cast<double>(tokens);
  state.SetLabel(kProtocols[state.range(0)]);
}

void BM_Interfaces(benchmark::State& state) {
  generate(state, [](const wlgen::Protocol& p) { return wlgen::interfaces::generate(p, true); });
}
void BM_Client(benchmark::State& state) {
  generate(state,
           [](const wlgen::Protocol& p) { return wlgen::client_gen::generate_client_objects(p); });
}
void BM_Server(benchmark::State& state) {
  generate(state,
           [](const wlgen::Protocol& p) { return wlgen::server_gen::generate_server_objects(p); });
}
BENCHMARK(BM_Interfaces)->DenseRange(0, 1);
BENCHMARK(BM_Client)->DenseRange(0, 1);
BENCHMARK(BM_Server)->DenseRange(0, 1);

void BM_Render(benchmark::State& state) {
  const wlgen::Protocol protocol = load(read_file("wayland.xml"));
  const wlgen::ts::TokenStream out = wlgen::client_gen::generate_client_objects(protocol);
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = wlgen::ts::render(out);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_Render);

}  // namespace

BENCHMARK_MAIN();
