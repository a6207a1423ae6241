// What the user sees while a batch runs: on a terminal one line redrawn in
// place, cut to the terminal's width; elsewhere a plain line per exposure.
// Failures and warnings are always shown; the summary names every failed
// input with its reason.
#ifndef CRIDCALC_CLI_BATCH_PROGRESS_H
#define CRIDCALC_CLI_BATCH_PROGRESS_H

#include <chrono>
#include <string>
#include <vector>

#include "batch_outcome.h"

namespace cli {

// How far a batch is, for its progress line.
struct Tally {
    size_t total = 0, done = 0, failed = 0, running = 0;  // done: succeeded or skipped
    double seconds = 0.0, rate = 0.0;                     // rate: exposures run per second, 0 before the first
};

// The progress line, at most width characters: the counts always, then as
// many of the failures, the running workers, the time left (or elapsed)
// and the rate as fit, and a bar in front when room is left.
std::string progress_line(const Tally &tally, int width);

class Progress {
public:
    Progress(size_t total, bool quiet);

    // Before any exposure runs, off a terminal: "N exposures, R to run, J at
    // a time", and how many names were left out as files listed before.
    void start(size_t to_run, int jobs, size_t listed_again);
    void running(size_t workers);
    // An input that ended; warnings are the run's, a line each.
    void report(const Outcome &outcome, const std::vector<std::string> &warnings);
    // Redraws the line with the time that passed (on a terminal).
    void redraw();
    // The failed inputs, a line each, and the batch's closing line (left
    // out when quiet); disk_full: the batch stopped at a full disk.
    void finish(const std::vector<Outcome> &outcomes, bool interrupted, bool disk_full);

    double seconds() const;
    bool on_terminal() const { return terminal_; }

private:
    void line(const std::string &text, bool always);
    void clear_line() const;
    void draw() const;
    Tally tally() const;

    size_t total_, done_ = 0, failed_ = 0, ran_ = 0, running_ = 0;
    bool quiet_, terminal_;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

}  // namespace cli

#endif
