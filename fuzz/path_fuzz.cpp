// Fuzzes the extraction path rule where it is used: one member whose name and
// chain come from the input is handed to the extraction callback under a
// fresh destination; afterwards nothing may exist beside the destination.
#include "fuzz_walk.h"

#include "ops/ops.h"

#include <dirent.h>
#include <ftw.h>

#include <utility>

namespace {

int remove_one(const char *path, const struct stat *, int, struct FTW *) { return ::remove(path); }

void remove_tree(const std::string &dir) { nftw(dir.c_str(), remove_one, 16, FTW_DEPTH | FTW_PHYS); }

int64_t text_read(void *ctx, void *buf, uint64_t len) {
    auto *left = static_cast<int *>(ctx);
    if (*left == 0 || len < 2) return 0;
    *left = 0;
    memcpy(buf, "x\n", 2);
    return 2;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // "chain\0name": the chain may be empty.
    std::string in(reinterpret_cast<const char *>(data), size);
    const size_t cut = in.find('\0');
    std::string chain = cut == std::string::npos ? "" : in.substr(0, cut);
    std::string name = cut == std::string::npos ? in : in.substr(cut + 1);
    name.erase(std::find(name.begin(), name.end(), '\0'), name.end());

    const std::string box = fuzz::scratch_dir() + "/box";
    const std::string dest = box + "/dest";
    if (mkdirs(dest.c_str()) != 0) abort();
    ExtractContext x{dest.c_str()};
    Entry e{};
    e.name = name.c_str();
    e.chain = chain.c_str();
    e.size = 2;
    e.packed_size = -1;
    e.mode = 0644;
    int left = 1;
    Source src{text_read, &left};
    extract_cb(&e, &src, &x);

    // Only the destination may stand in the box, and only the box beside it.
    for (const auto &[dir, only] : {std::pair{box, "dest"}, std::pair{fuzz::scratch_dir(), "box"}}) {
        DIR *d = opendir(dir.c_str());
        if (!d) abort();
        while (dirent *ent = readdir(d)) {
            const std::string n = ent->d_name;
            if (n != "." && n != ".." && n != only) abort();
        }
        closedir(d);
    }
    remove_tree(box);
    return 0;
}
