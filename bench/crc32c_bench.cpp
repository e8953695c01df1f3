// CRC-32C throughput of the two paths on a 1 MiB buffer, in bytes per second
// (Google Benchmark prints GB/s): the SSE4.2 instruction and slicing-by-8.
//   build/crc32c_bench
#include "container/container.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

std::vector<unsigned char> buffer() {
    std::vector<unsigned char> b(1 << 20);
    uint32_t x = 1;
    for (auto &c : b) c = static_cast<unsigned char>((x = x * 1103515245u + 12345u) >> 24);
    return b;
}

void BM_Crc32cTable(benchmark::State &st) {
    const auto b = buffer();
    for (auto _ : st) benchmark::DoNotOptimize(crc32c_table(b.data(), b.size()));
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(b.size()));
}

void BM_Crc32cHardware(benchmark::State &st) {
    if (!crc32c_hw_available()) {
        st.SkipWithError("no SSE4.2 on this processor");
        return;
    }
    const auto b = buffer();
    for (auto _ : st) benchmark::DoNotOptimize(crc32c_hw(b.data(), b.size()));
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(b.size()));
}

}  // namespace

BENCHMARK(BM_Crc32cTable);
BENCHMARK(BM_Crc32cHardware);
BENCHMARK_MAIN();
