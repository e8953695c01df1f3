// Hand-off of the GPU forms of the command line to the companion program
// quillarch-gpu: recognised before any option parsing; the process is
// replaced by the helper, or exits 2 or 3 when it cannot be.
#pragma once

#include <cstdio>
#include <vector>

enum class GpuForm {
    none,
    control,  // first argument "daemon", "daemon-status" or "daemon-stop"
    search,   // first argument "search" and a later argument "--gpu"
};

GpuForm gpu_form(int argc, char *const *argv);

// The helper to run: QUILLARCH_GPU_BIN when set and not empty; else
// quillarch-gpu next to the running program when that is executable; else
// the bare name for the search path.
const char *gpu_helper_path();

// The helper's vector for a device search (helper first, null last). Returns
// 0, or the exit status 2 after printing the refusal (or the usage text) to err.
int gpu_search_argv(const char *helper, int argc, char *const *argv,
                    std::vector<const char *> &out, FILE *err);

// Replaces the process with the helper for the given form (not none); when
// the helper cannot be started prints why and exits 2 or 3.
[[noreturn]] void gpu_handoff(GpuForm form, int argc, char *const *argv);
