// Throughput of printJSON on a ~4 MiB compact answer (the largest the client accepts), with
// CJK strings, escapes and numbers. Set LVG_BENCH_DUMP=FILE to also write the document, so
// that other tools can be timed on the same bytes.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "commands/output.h"
#include "util/io.h"

namespace {

class NullWriter : public lvg::util::Writer {
 public:
  void write(std::string_view data) override { benchmark::DoNotOptimize(data.data()); }
};

std::string makeDocument() {
  std::string doc = "{\"data\":{\"models\":[";
  for (int i = 0; doc.size() < 4 * 1024 * 1024 - 512; ++i) {
    if (i) {
      doc += ',';
    }
    doc += "{\"id\":\"model-" + std::to_string(i) + "\",\"name\":\"绘澄演示模型 第" +
           std::to_string(i) + "号\",\"price\":" + std::to_string(i % 997) + "." +
           std::to_string(i % 100) +
           ",\"ratio\":1.5e-3,\"enabled\":true,\"tags\":[\"图片\",\"视频\\n\\u00e9\"],"
           "\"limits\":{\"max\":4096,\"min\":null}}";
  }
  doc += "]}}";
  return doc;
}

const std::string& document() {
  static const std::string doc = [] {
    std::string d = makeDocument();
    if (const char* path = std::getenv("LVG_BENCH_DUMP")) {
      std::ofstream(path, std::ios::binary) << d;
    }
    return d;
  }();
  return doc;
}

void BM_PrintJSON(benchmark::State& state) {
  const std::string& doc = document();
  NullWriter out;
  for (auto _ : state) {
    lvg::commands::printJSON(out, doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(doc.size()));
}
BENCHMARK(BM_PrintJSON)->Unit(benchmark::kMillisecond);

}  // namespace
