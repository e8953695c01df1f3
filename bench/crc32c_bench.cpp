// CRC-32C throughput of the two paths on a 1 MiB buffer, in bytes per second
// (Google Benchmark prints GB/s): the SSE4.2 instruction and slicing-by-8;
// and the copy rate of the slice pipeline's reading thread.
//   build/crc32c_bench
#include "container/container.h"

#include <benchmark/benchmark.h>

#include <cstring>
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

// What the pipeline's reading thread does for every decoded byte: copy 4 MiB
// slices out in the 256 KiB pieces an operation asks for. Sixteen slices
// (64 MiB) so the source is not in cache, as it is not after another core
// decoded it.
void BM_SliceCopy(benchmark::State &st) {
    std::vector<unsigned char> slices(64 << 20, 1), out(256 << 10);
    for (auto _ : st) {
        for (size_t off = 0; off < slices.size(); off += out.size()) {
            memcpy(out.data(), slices.data() + off, out.size());
            benchmark::DoNotOptimize(out.data());
        }
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(slices.size()));
}

}  // namespace

BENCHMARK(BM_SliceCopy);
BENCHMARK(BM_Crc32cTable);
BENCHMARK(BM_Crc32cHardware);
BENCHMARK_MAIN();
