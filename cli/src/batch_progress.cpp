/*
 * Shows a running batch on stderr. running and report change the counters, tally takes a snapshot
 * of them, progress_line fits it to a width and draw prints it without a newline. Text printed
 * while that line stands has to clear it first, which line does before drawing it again below.
 * finish clears it for good and counts the statuses afresh from the outcomes it is given.
 */
#include "batch_progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "file_error.h"
#include "run_report.h"

namespace cli {
namespace {

std::string minutes(double seconds)
{
    // Rounded to whole seconds before the split, so 119.6 gives 2:00 and not 1:60.
    const long s = static_cast<long>(seconds + 0.5);
    char text[32];
    std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
    return text;
}

std::string rate_text(double rate)
{
    char text[32];
    std::snprintf(text, sizeof text, rate < 10 ? "%.2f/s" : "%.0f/s", rate);
    return text;
}

// "0.04 s", "12.3 s", "2:05": as precise as a time of that length needs.
std::string duration_text(double seconds)
{
    char text[32];
    if (seconds >= 100) return minutes(seconds);
    std::snprintf(text, sizeof text, seconds < 1 ? "%.2f s" : "%.1f s", seconds);
    return text;
}

// The terminal's width, read at each redraw so that a resize is followed.
int terminal_columns()
{
    winsize size{};
    // A failed call or a width reported as 0 falls back to 80 columns.
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 80;
}

}  // namespace

std::string progress_line(const Tally &t, int width)
{
    // Includes the exposures now running. The counts are unsigned, so done and failed together
    // must not exceed total. With 10 in total, 3 done, 1 failed and a rate of 0.5, 6 remain, shown
    // as "0:12 left".
    const size_t left_to_run = t.total - t.done - t.failed;
    std::vector<std::string> parts = {std::to_string(t.done) + "/" + std::to_string(t.total) + " done"};
    if (t.failed) parts.push_back(std::to_string(t.failed) + " failed");
    parts.push_back(std::to_string(t.running) + " running");
    if (t.rate > 0) {
        parts.push_back(minutes(left_to_run / t.rate) + " left");
        parts.push_back(rate_text(t.rate));
    } else {
        parts.push_back(minutes(t.seconds) + " elapsed");
    }
    std::string text = parts[0].substr(0, std::max(0, width));
    // Stops at the first part that does not fit, so a shorter later one never takes its place; the
    // 2 is for the comma and space.
    for (size_t i = 1; i < parts.size() && text.size() + 2 + parts[i].size() <= static_cast<size_t>(width); ++i)
        text += ", " + parts[i];
    constexpr int widest_bar = 30, narrowest_bar = 5;
    // The 3 covers two brackets and a space. At width 79 a text of 49 characters leaves a bar of
    // 27; with 4 of 10 ended, 27 * 4 / 10 fills 10 of it.
    const int bar = std::min<int>(widest_bar, width - static_cast<int>(text.size()) - 3);
    if (bar < narrowest_bar || t.total == 0) return text;
    const int filled = static_cast<int>(bar * (t.done + t.failed) / t.total);
    return "[" + std::string(filled, '#') + std::string(bar - filled, '.') + "] " + text;
}

Progress::Progress(size_t total, bool quiet) : total_(total), quiet_(quiet), terminal_(isatty(STDERR_FILENO)) {}

double Progress::seconds() const
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

Tally Progress::tally() const
{
    // A rate over less than a second, a quick failure perhaps, says little.
    const double s = seconds();
    // Positional, so the order must match the fields of Tally. A rate of 0 makes progress_line
    // show the time elapsed, not the time left.
    return {total_, done_, failed_, running_, s, ran_ && s >= 1.0 ? ran_ / s : 0.0};
}

void Progress::start(size_t to_run, int jobs, size_t listed_again)
{
    if (quiet_) return;
    // Built to follow the exposure count; on a terminal it stands alone, and substr strips the
    // leading " (" and the closing ")".
    const std::string again = listed_again ? " (" + counted(static_cast<int64_t>(listed_again), "name") +
                                                 " of files listed before left out)"
                                           : "";
    if (!terminal_)  // on a terminal, the line is drawn once the first workers run
        std::fprintf(stderr, "cridcalc: %s%s, %zu to run, %d at a time\n",
                     counted(static_cast<int64_t>(total_), "exposure").c_str(), again.c_str(), to_run,
                     static_cast<int>(std::min<size_t>(to_run, jobs)));
    else if (!again.empty())
        std::fprintf(stderr, "cridcalc: %s\n", again.substr(2, again.size() - 3).c_str());
}

void Progress::running(size_t workers)
{
    running_ = workers;
    redraw();
}

// A done outcome must carry its run, which is read unchecked. The counters change first, so the
// lines printed here already count this input.
void Progress::report(const Outcome &o, const std::vector<std::string> &warnings)
{
    const bool failed = o.status == BatchStatus::failed;
    ++(failed ? failed_ : done_);
    // A skipped input changes neither count; subtracting the comparison's 0 or 1 keeps the
    // unsigned running_ from wrapping below 0.
    if (o.status != BatchStatus::skipped) ++ran_, running_ -= running_ > 0;
    const std::string name = quoted_name(o.input);
    if (failed) line("cridcalc: " + name + ": " + o.reason, true);
    else if (o.status == BatchStatus::skipped) line(name + ": skipped, " + o.reason, false);
    else line(name + ": " + summary_line(*o.run), false);
    // Leading blanks are dropped. For a warning of blanks only, npos is cut to the size, a valid
    // start for substr.
    for (const std::string &w : warnings)
        line("cridcalc: " + name + ": " + w.substr(std::min(w.size(), w.find_first_not_of(' '))), true);
}

void Progress::redraw()
{
    if (!terminal_ || quiet_) return;
    clear_line();
    draw();
    std::fflush(stderr);
}

void Progress::finish(const std::vector<Outcome> &outcomes, bool interrupted, bool disk_full)
{
    clear_line();
    size_t count[4] = {}, results = 0;
    for (const Outcome &o : outcomes) {
        if (o.status == BatchStatus::failed)
            std::fprintf(stderr, "cridcalc: failed: %s: %s\n", quoted_name(o.input).c_str(), o.reason.c_str());
        ++count[static_cast<int>(o.status)];
        results += o.result_input;
    }
    if (quiet_) return;
    const double s = seconds();
    std::string line = "cridcalc: " + counted(static_cast<int64_t>(total_), "exposure") +
                       (interrupted ? ", interrupted," : disk_full ? ", stopped at a full disk," : "") + " in " +
                       duration_text(s) + ": " + std::to_string(count[int(BatchStatus::done)]) + " done, " +
                       std::to_string(count[int(BatchStatus::failed)]) + " failed";
    // Relies on result_input being set on skipped outcomes only; otherwise the unsigned difference
    // could wrap.
    const size_t exist = count[int(BatchStatus::skipped)] - results, not_run = count[int(BatchStatus::not_run)];
    if (exist) line += ", " + std::to_string(exist) + " skipped (results exist)";
    if (results) line += ", " + std::to_string(results) + " skipped (results among the inputs)";
    if (not_run) line += ", " + std::to_string(not_run) + " not run";
    // A rate over less than a second, or of one exposure, says little.
    if (ran_ > 1 && s >= 1.0) {
        char rate[64];
        std::snprintf(rate, sizeof rate, "; %.1f exposures per second", ran_ / s);
        line += rate;
    }
    std::fprintf(stderr, "%s\n", line.c_str());
}

void Progress::clear_line() const
{
    // Returns to the line's start and erases to its end, so a shorter line leaves no remains of a
    // longer one.
    if (terminal_ && !quiet_) std::fputs("\r\033[K", stderr);
}

void Progress::draw() const
{
    // One column short of the width: a line reaching the last column would
    // wrap on some terminals.
    std::fputs(progress_line(tally(), terminal_columns() - 1).c_str(), stderr);
}

void Progress::line(const std::string &text, bool always)
{
    clear_line();
    // Text marked always is printed in every mode, without the counter; other text appears only
    // off a terminal and when not quiet, behind a counter such as "[4/10] ".
    if (always || (!quiet_ && !terminal_)) {
        const std::string counter =
            terminal_ ? "" : "[" + std::to_string(done_ + failed_) + "/" + std::to_string(total_) + "] ";
        std::fprintf(stderr, "%s%s\n", always ? "" : counter.c_str(), text.c_str());
    }
    if (terminal_ && !quiet_) draw();
    std::fflush(stderr);
}

}  // namespace cli
