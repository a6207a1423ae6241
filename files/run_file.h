// One exposure file through the step: the settings of its header with the
// caller's overrides applied, the step through the array interface's tile
// callbacks, and the result file written atomically.
#ifndef CRIDCALC_FILES_RUN_FILE_H
#define CRIDCALC_FILES_RUN_FILE_H

#include <string>

#include "cridcalc/files.h"
#include "header_settings.h"

namespace files {

struct RunRequest {
    std::string in, out;
    GivenSettings overrides;  // each overriding the file's header
    bool overwrite = false;   // replace an existing output
    bool reprocess = false;   // accept a result file: its results are dropped and its reads refitted
    bool compress = false;    // the image HDUs the run writes tile-compressed (compressed_output.h)
    int read_threads = 4;     // threads reading the input's plainly stored planes
    int threads = 0;          // threads fitting the tiles; 0: the array interface's default
    cridcalc_message_fn messages = nullptr;  // the library's messages; none when null
    void *user = nullptr;
};

// Runs the step on the exposure file request.in and writes request.out,
// strip by strip: memory holds one strip of 256 rows of every read (none for
// exposures at most 256 columns wide, read straight into the tile's
// buffer) and the tiles of a strip being fitted at once. Throws FileError, one line naming the
// file, when the input is bad or the output cannot be written; no output
// exists then.
cridcalc_file_run_summary run_exposure_file(const RunRequest &request);

}  // namespace files

#endif
