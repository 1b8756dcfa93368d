// JSON form of sample records: decode beside simdjson's bare parse of the same lines, and encode.
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <random>
#include <string>
#include <vector>

#include "message/json_codec.h"
#include "message/metric_value_json.h"
#include "tolvik3.pb.h"

namespace {

using agent::define::MetricValue;

// Spool-like records: collector names, host address, tags, rounded values, stamps.
std::vector<MetricValue> records(size_t n) {
  // The fixed seed gives the same values in every run, so results can be compared between runs.
  std::mt19937_64 rng(7);
  const char* names[] = {"sys.host.cpu.usage", "sys.host.disk.io.read.bytes",
                         "sys.host.disk.df.used.percent", "sys.host.net.in.bytes",
                         "sys.host.process.count.status.s"};
  std::vector<MetricValue> out;
  for (size_t i = 0; i < n; ++i) {
    MetricValue m;
    // Names, device letters and mount numbers cycle with lengths 5, 4 and 7, so a combination
    // returns only after 140 records.
    m.Metric = names[i % 5];
    m.Endpoint = "10.12.34.56";
    m.Tags = "device=sd" + std::string(1, static_cast<char>('a' + i % 4)) + ",mount=/data" +
             std::to_string(i % 7);
    // One decimal, from 0 to 99999.9: a draw of 123456 becomes 12345.6.
    m.Value = static_cast<double>(rng() % 1000000) / 10;
    // The integer division gives each block of 100 records one stamp. Records 0 to 99 get
    // 1700000000 and record 100 gets 1700000060, so 4,000 records span 40 stamps.
    m.Timestamp = 1700000000 + static_cast<int64_t>(i / 100) * 60;
    m.MetricType = "gauge";
    m.Frequency = 60;
    out.push_back(std::move(m));
  }
  return out;
}

const std::vector<MetricValue>& sampleRecords() {
  // Built on first use and then shared, so all benchmarks work on identical records.
  static const auto r = records(4000);
  return r;
}

// Each line is the output of the agent's own encoder for the record at the same index, so the
// decoders are fed the form the agent writes.
const std::vector<std::string>& sampleLines() {
  static const auto lines = [] {
    std::vector<std::string> out;
    for (const auto& m : sampleRecords()) out.push_back(*agent::message::MetricValueToJson(m));
    return out;
  }();
  return lines;
}

// One iteration is a full pass over the lines, so each adds 4,000 items. The encoders use the same
// byte total, which leaves out the newlines they append; their byte rates therefore share one base
// with the decoders.
void setCounters(benchmark::State& state, size_t bytes_per_pass) {
  const auto& lines = sampleLines();
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * lines.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes_per_pass));
}

size_t totalBytes() {
  size_t n = 0;
  for (const auto& l : sampleLines()) n += l.size();
  return n;
}

void BM_BareParseDom(benchmark::State& state) {
  // Kept across lines, so its internal buffers are reused and not allocated for each parse.
  simdjson::dom::parser parser;
  for (auto _ : state) {
    for (const auto& l : sampleLines()) {
      simdjson::dom::element e;
      // simdjson reads in wide blocks and needs spare bytes after the input. Passing true lets it
      // copy a line to a padded buffer when those are lacking.
      auto err = parser.parse(l.data(), l.size(), true).get(e);
      benchmark::DoNotOptimize(err);
      benchmark::DoNotOptimize(e);
    }
  }
  setCounters(state, totalBytes());
}
BENCHMARK(BM_BareParseDom);

void BM_DecodeMetricValueFast(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& l : sampleLines()) {
      // A new result for each line, so creating and destroying the record is part of the cost,
      // unlike in the variant that keeps its records.
      auto m = agent::message::MetricValueFromJson(l);
      benchmark::DoNotOptimize(m);
    }
  }
  setCounters(state, totalBytes());
}
BENCHMARK(BM_DecodeMetricValueFast);

// Decoding into records kept from the previous batch (their strings' storage is reused).
void BM_DecodeMetricValueIntoKept(benchmark::State& state) {
  // One record per line: kept[i] gets the same line in every pass, so the string lengths it needs
  // stay the same after the first.
  std::vector<MetricValue> kept(sampleLines().size());
  for (auto _ : state) {
    for (size_t i = 0; i < kept.size(); ++i) {
      auto s = agent::message::MetricValueFromJson(sampleLines()[i], kept[i]);
      benchmark::DoNotOptimize(s);
    }
  }
  setCounters(state, totalBytes());
}
BENCHMARK(BM_DecodeMetricValueIntoKept);

void BM_DecodeMetricValueGeneric(benchmark::State& state) {
  // One message takes all lines in turn, so constructing it is not timed.
  tolvik3::TransferRequest_MetricValue p;
  for (auto _ : state) {
    for (const auto& l : sampleLines()) {
      auto s = agent::message::FromJson(l, &p);
      benchmark::DoNotOptimize(s);
    }
  }
  setCounters(state, totalBytes());
}
BENCHMARK(BM_DecodeMetricValueGeneric);

void BM_EncodeMetricValueFast(benchmark::State& state) {
  std::string out;
  for (auto _ : state) {
    // Clearing keeps the capacity in practice, so the buffer grows during the first pass and later
    // passes measure encoding alone.
    out.clear();
    for (const auto& m : sampleRecords()) {
      auto s = agent::message::AppendMetricValueJson(out, m);
      out += '\n';
      benchmark::DoNotOptimize(s);
    }
    benchmark::DoNotOptimize(out.data());
  }
  setCounters(state, totalBytes());
}
BENCHMARK(BM_EncodeMetricValueFast);

void BM_EncodeMetricValueGeneric(benchmark::State& state) {
  // Converted before the loop, so the timing covers protobuf to JSON and not the step from
  // MetricValue.
  std::vector<tolvik3::TransferRequest_MetricValue> protos(sampleRecords().size());
  for (size_t i = 0; i < protos.size(); ++i) {
    agent::message::MetricValueToProto(sampleRecords()[i], &protos[i]);
  }
  std::string out;
  for (auto _ : state) {
    out.clear();
    for (const auto& p : protos) {
      auto s = agent::message::AppendJson(out, p);
      out += '\n';
      benchmark::DoNotOptimize(s);
    }
    benchmark::DoNotOptimize(out.data());
  }
  setCounters(state, totalBytes());
}
BENCHMARK(BM_EncodeMetricValueGeneric);

}  // namespace

BENCHMARK_MAIN();
