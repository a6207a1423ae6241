/*
 * Builds the JSON text of a batch by joining strings, without a JSON library. outcome_json makes
 * the record of one input and batch_json strings such records together below the totals, so a
 * record reads the same alone and in the list. The functions keep no state and write no file.
 */
#include "batch_outcome.h"

#include <cstdio>

#include "file_error.h"

namespace cli {
namespace {

// A JSON string of the text made printable (no control bytes, valid
// UTF-8, each backslash the start of a \xHH): only quotes and those
// backslashes need escaping.
std::string quoted(const std::string &text)
{
    std::string out = "\"";
    for (const char c : printable_text(text)) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// Fixed notation with three decimals: 1.23456 becomes 1.235, put into the JSON as an unquoted
// number.
std::string seconds_text(double seconds)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", seconds);
    return text;
}

std::string counts_json(const RunSummary &s)
{
    return "{\"pixels\": " + std::to_string(s.rows * s.cols) + ", \"reads\": " + std::to_string(s.reads) +
           ", \"step_performed\": " + (s.step_performed ? "true" : "false") +
           ", \"fitted\": " + std::to_string(s.fitted) + ", \"with_jumps\": " + std::to_string(s.with_jumps) +
           ", \"with_spikes\": " + std::to_string(s.with_spikes) +
           ", \"without_good_sample\": " + std::to_string(s.no_good_sample) +
           ", \"nan_results\": " + std::to_string(s.nan_results) + "}";
}

}  // namespace

// An empty reason becomes null, but an empty output stays an empty string. run is read only when
// it holds a value.
std::string outcome_json(const Outcome &o)
{
    return "{\"name\": " + quoted(o.input) + ", \"output\": " + quoted(o.output) +
           ", \"status\": " + quoted(status_name(o.status)) +
           ", \"reason\": " + (o.reason.empty() ? "null" : quoted(o.reason)) +
           ", \"time\": " + seconds_text(o.seconds) + ", \"counts\": " + (o.run ? counts_json(*o.run) : "null") + "}";
}

const char *status_name(BatchStatus status)
{
    // There is no default label, so a compiler can warn of a status not handled here.
    switch (status) {
    case BatchStatus::done: return "done";
    case BatchStatus::failed: return "failed";
    case BatchStatus::skipped: return "skipped";
    case BatchStatus::not_run: break;
    }
    return "not run";
}

std::string batch_json(const std::vector<Outcome> &outcomes, double seconds, int exit_status, bool interrupted,
                       const std::string &refused)
{
    // Indexed by the value of BatchStatus, from 0 (not_run) to 3 (skipped); a fifth status needs a
    // larger array.
    size_t tally[4] = {};
    std::string records;
    for (const Outcome &o : outcomes) {
        ++tally[static_cast<int>(o.status)];
        // The comma goes before each record but the first, so none trails the last; without
        // outcomes the list closes as [].
        records += (records.empty() ? "\n    " : ",\n    ") + outcome_json(o);
    }
    return "{\n  \"exit_status\": " + std::to_string(exit_status) +
           ",\n  \"interrupted\": " + (interrupted ? "true" : "false") +
           ",\n  \"refused\": " + (refused.empty() ? "null" : quoted(refused)) + ",\n  \"seconds\": " + seconds_text(seconds) +
           ",\n  \"done\": " + std::to_string(tally[int(BatchStatus::done)]) +
           ",\n  \"failed\": " + std::to_string(tally[int(BatchStatus::failed)]) +
           ",\n  \"skipped\": " + std::to_string(tally[int(BatchStatus::skipped)]) +
           ",\n  \"not_run\": " + std::to_string(tally[int(BatchStatus::not_run)]) + ",\n  \"exposures\": [" +
           records + (records.empty() ? "]" : "\n  ]") + "\n}\n";
}

}  // namespace cli
