// Fuzzes the streaming search differentially: pattern, flags and text come
// from the input, and the lines the search reports must be exactly those a
// plain per-line test picks (regexec for --regex, a byte comparison with
// ASCII folding for fixed strings). Any difference aborts.
#include "fuzz_walk.h"

#include "ops/ops.h"

#include <regex.h>

#include <cctype>
#include <vector>

namespace {

int collect(const char *, const char *, uint64_t line_no, const char *, void *user) {
    static_cast<std::vector<uint64_t> *>(user)->push_back(line_no);
    return 0;
}

bool fixed_hit(const std::string &line, const std::string &pat, bool icase) {
    if (pat.empty() || pat.size() > line.size()) return false;
    auto fold = [icase](unsigned char c) { return icase && c >= 'A' && c <= 'Z' ? c + 32 : c; };
    for (size_t i = 0; i + pat.size() <= line.size(); ++i) {
        size_t j = 0;
        while (j < pat.size() && fold(line[i + j]) == fold(pat[j])) ++j;
        if (j == pat.size()) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    const bool regex = data[0] & 1, icase = data[0] & 2, binary = data[0] & 4;
    const size_t plen = std::min<size_t>(data[1] % 32, size - 2);
    std::string pattern(reinterpret_cast<const char *>(data) + 2, plen);
    pattern.erase(std::find(pattern.begin(), pattern.end(), '\0'), pattern.end());
    const uint8_t *text = data + 2 + plen;
    const size_t n = size - 2 - plen;

    SearchOptions opts{pattern.c_str(), regex, icase, binary, 0};
    SearchContext s;
    std::vector<uint64_t> got;
    if (search_prepare(&s, &opts, collect, &got) != 0) return 0;  // regcomp refused it
    fuzz::MemStream ms{text, n};
    ms.step = (data[0] & 8) ? 1 + data[0] % 7 : SIZE_MAX;
    Source src{fuzz::mem_read, &ms};
    Entry e{};
    e.name = "t";
    e.chain = "";
    const int rc = search_cb(&e, &src, &s);
    search_release(&s);
    if (rc != 0) abort();

    // The expected lines: none for a binary-looking entry, else each line
    // (one final carriage return cut where a line feed ends it) tested alone.
    std::vector<uint64_t> want;
    const size_t first_read = std::min<size_t>(n, ms.step == SIZE_MAX ? 262144 : ms.step);
    const bool looks_binary = memchr(text, 0, std::min<size_t>(first_read, 8192)) != nullptr;
    if (binary || !looks_binary) {
        regex_t re;
        if (regex && regcomp(&re, pattern.c_str(), REG_EXTENDED | REG_NOSUB | (icase ? REG_ICASE : 0)) != 0) abort();
        uint64_t line_no = 1;
        for (size_t ls = 0; ls < n; ++line_no) {
            const auto *nl = static_cast<const uint8_t *>(memchr(text + ls, '\n', n - ls));
            size_t le = nl ? static_cast<size_t>(nl - text) : n;
            std::string line(reinterpret_cast<const char *>(text) + ls, le - ls);
            if (nl && !line.empty() && line.back() == '\r') line.pop_back();
            const bool hit = regex ? regexec(&re, line.c_str(), 0, nullptr, 0) == 0 : fixed_hit(line, pattern, icase);
            if (hit) want.push_back(line_no);
            ls = le + 1;
        }
        if (regex) regfree(&re);
    }
    if (got != want) abort();
    return 0;
}
