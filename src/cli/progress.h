// The status line of a long walk on a terminal: bytes out, entries, rate and
// the current member, redrawn at most ten times a second on standard error.
#pragma once

#include "quillarch.h"

#include <string>

// Starts reporting for the coming engine call when standard error is a
// terminal; does nothing otherwise, so every other output stays as it is.
void progress_start();
// Erases the line if it is shown and stops reporting; called before the
// statistics line or an error message.
void progress_finish();

// The text of the status line for a terminal of the given width: "12.3 MB
// out, 45 entries, 98.7 MB/s  " and the member's display name, cut at its
// start to fit in columns - 1 with control characters shown as "?"; empty
// when not even the figures fit.
std::string progress_text(const QuillarchProgress &p, int columns);

// Held around one line written to standard output: when that is the same
// terminal and the status line is shown, the line is erased first (and drawn
// again by the next report). Costs one atomic load when reporting is off.
class ProgressPause {
public:
    ProgressPause();
    ~ProgressPause();
    ProgressPause(const ProgressPause &) = delete;
    ProgressPause &operator=(const ProgressPause &) = delete;

private:
    bool held_ = false;
};
