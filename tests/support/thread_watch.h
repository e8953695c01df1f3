// How many threads this process has started so far (every pthread_create).
#pragma once

#include <cstdint>

namespace qa {
uint64_t threads_started();
}
