// Writing an output file without ever leaving a partial one at its name:
// the bytes go to a temporary file in the target folder, which is given the
// target's name only when complete.
#ifndef CRIDCALC_FILES_OUTPUT_FILE_H
#define CRIDCALC_FILES_OUTPUT_FILE_H

#include <string>
#include <vector>

namespace files {

// Checks, before any work is done, that the output can be written: its
// folder exists and is writable, it is not one of the inputs, and it exists
// only if overwrite is given. Throws FileError naming the output.
void check_output_path(const std::string &path, bool overwrite, const std::vector<std::string> &inputs);

// A file being written for the name path: an unnamed file (O_TMPFILE) that
// the system reclaims if the process dies, or where the file system lacks
// those a hidden temporary name that the interrupt cleanup removes. It gets
// its name in publish(); destroyed unpublished, it leaves nothing.
class AtomicOutput {
public:
    AtomicOutput(const std::string &path, bool overwrite);
    ~AtomicOutput();
    AtomicOutput(const AtomicOutput &) = delete;
    AtomicOutput &operator=(const AtomicOutput &) = delete;

    int fd() const { return fd_; }
    const std::string &path() const { return path_; }
    // Without overwrite an existing file is never replaced, even one that
    // appeared meanwhile.
    void publish();

private:
    std::string path_, temp_;  // temp_: the hidden name, empty for an unnamed file
    bool overwrite_;
    int fd_ = -1;
};

// Writes the bytes and gives them the name path.
void publish_file(const std::string &path, const std::vector<unsigned char> &bytes, bool overwrite);

// Removes a named temporary file left by an interrupted write on SIGINT,
// SIGTERM and SIGHUP before the signal ends the process.
void install_interrupt_cleanup();

}  // namespace files

#endif
