#include "output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "file_error.h"

namespace files {
namespace {

// The named temporary file of the write in progress, for the signal handler.
char pending_temp[4096];
std::atomic<bool> temp_pending{false};

void remove_pending_and_reraise(int sig)
{
    if (temp_pending.load()) unlink(pending_temp);
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

class PendingTemp {
public:
    explicit PendingTemp(const std::string &path) : path_(path)
    {
        std::strncpy(pending_temp, path.c_str(), sizeof pending_temp - 1);
        temp_pending.store(true);
    }
    ~PendingTemp()
    {
        if (!kept_) unlink(path_.c_str());
        temp_pending.store(false);
    }
    void keep() { kept_ = true; }
    const std::string &path() const { return path_; }

private:
    std::string path_;
    bool kept_ = false;
};

std::string folder_of(const std::string &path)
{
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// A hidden name beside the target, unique among running processes.
std::string temp_name(const std::string &path)
{
    const auto slash = path.rfind('/');
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    return folder_of(path) + "/." + base + ".part-" + std::to_string(getpid());
}

[[noreturn]] void fail(const std::string &path, const std::string &what)
{
    throw FileError(CRIDCALC_FILES_E_OUTPUT, path, what + ": " + std::strerror(errno));
}

[[noreturn]] void refuse_existing(const std::string &path) { throw FileError(CRIDCALC_FILES_E_EXISTS, path, "already exists"); }

// The status of a path that cannot be reached, by the system's reason.
int32_t unreachable_status(int error)
{
    if (error == ENOENT || error == ENOTDIR) return CRIDCALC_FILES_E_NOT_FOUND;
    if (error == EACCES || error == EPERM) return CRIDCALC_FILES_E_PERMISSION;
    return CRIDCALC_FILES_E_OUTPUT;
}

// The folder an output goes to: there, a folder, and writable.
void check_folder(const std::string &path)
{
    const std::string folder = folder_of(path);
    struct stat st;
    if (stat(folder.c_str(), &st) != 0) {
        const int error = errno;
        if (error == ENOENT || error == ENOTDIR)
            throw FileError(CRIDCALC_FILES_E_NOT_FOUND, path, "its folder " + folder + " does not exist");
        throw FileError(unreachable_status(error), path, "its folder " + folder + " cannot be reached: " + std::strerror(error));
    }
    if (!S_ISDIR(st.st_mode)) throw FileError(CRIDCALC_FILES_E_NOT_FOUND, path, "its folder " + folder + " is not a folder");
    if (access(folder.c_str(), W_OK) != 0)
        throw FileError(CRIDCALC_FILES_E_PERMISSION, path, "its folder " + folder + " is not writable");
}

// What an output's name may hold: nothing yet, or a regular file. A
// symbolic link is refused, not followed: the output replaces the name,
// never writes through it, and what a link leads to can change meanwhile.
// Devices, FIFOs, sockets and folders are never replaced. Returns whether
// a file is there.
bool check_target(const std::string &path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return false;
        throw FileError(unreachable_status(errno), path, std::string("cannot be reached: ") + std::strerror(errno));
    }
    if (S_ISLNK(st.st_mode))
        throw FileError(CRIDCALC_FILES_E_OUTPUT, path, "is a symbolic link; outputs are written to a file's own path");
    if (S_ISDIR(st.st_mode)) throw FileError(CRIDCALC_FILES_E_IS_FOLDER, path, "is a folder");
    if (!S_ISREG(st.st_mode))
        throw FileError(CRIDCALC_FILES_E_OUTPUT, path, "is not a regular file (a FIFO, device or socket), never replaced");
    return true;
}

void write_all(int fd, const std::vector<unsigned char> &bytes, const std::string &path)
{
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail(path, "cannot write");
        done += static_cast<size_t>(n);
    }
}

// Gives the complete temporary file the target's name.
void move_into_place(const std::string &temp, const std::string &path, bool overwrite)
{
    if (overwrite) {
        check_target(path);  // again: what replaces the name now was checked last
        if (rename(temp.c_str(), path.c_str()) != 0) fail(path, "cannot rename the finished file into place");
        return;
    }
    // link() refuses an existing name, so nothing that appeared meanwhile is lost.
    if (link(temp.c_str(), path.c_str()) != 0) {
        if (errno == EEXIST) refuse_existing(path);
        fail(path, "cannot give the finished file its name");
    }
    unlink(temp.c_str());
}

mode_t file_mode()
{
    const mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

// Names the unnamed file; false where linkat cannot.
bool link_unnamed(int fd, const std::string &name)
{
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    return linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

}  // namespace

void check_output_path(const std::string &path, bool overwrite, const std::vector<std::string> &inputs)
{
    check_folder(path);
    if (!check_target(path)) return;
    struct stat target;
    if (stat(path.c_str(), &target) != 0) return;  // gone meanwhile
    for (const auto &input : inputs) {
        struct stat in;
        if (stat(input.c_str(), &in) == 0 && in.st_dev == target.st_dev && in.st_ino == target.st_ino)
            throw FileError(CRIDCALC_FILES_E_OUTPUT, path, "is the input file, which is never modified; choose another output");
    }
    if (!overwrite) refuse_existing(path);
}

AtomicOutput::AtomicOutput(const std::string &path, bool overwrite) : path_(path), overwrite_(overwrite)
{
    check_output_path(path, overwrite, {});
    fd_ = open(folder_of(path).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, file_mode());
    if (fd_ >= 0) return;
    std::string name = temp_name(path) + "-XXXXXX";
    fd_ = mkostemp(name.data(), O_CLOEXEC);
    if (fd_ < 0) fail(path, "cannot create a temporary file in " + folder_of(path));
    temp_ = name;
    std::strncpy(pending_temp, temp_.c_str(), sizeof pending_temp - 1);
    temp_pending.store(true);
    fchmod(fd_, file_mode());
}

AtomicOutput::~AtomicOutput()
{
    if (fd_ >= 0) close(fd_);
    if (!temp_.empty()) {
        unlink(temp_.c_str());
        temp_pending.store(false);
    }
}

void AtomicOutput::publish()
{
    if (fsync(fd_) != 0) fail(path_, "cannot write");
    if (temp_.empty() && !overwrite_) {
        if (link_unnamed(fd_, path_)) return;
        if (errno == EEXIST) refuse_existing(path_);
        fail(path_, "cannot give the finished file its name");
    }
    if (temp_.empty()) {  // an unnamed file replaces the target through a hidden name
        const std::string name = temp_name(path_);
        if (!link_unnamed(fd_, name)) fail(path_, "cannot give the finished file its name");
        PendingTemp pending(name);
        move_into_place(name, path_, true);
        pending.keep();
        return;
    }
    move_into_place(temp_, path_, overwrite_);
    temp_.clear();  // renamed or linked and removed: the hidden name is gone
    temp_pending.store(false);
}

void publish_file(const std::string &path, const std::vector<unsigned char> &bytes, bool overwrite)
{
    AtomicOutput out(path, overwrite);
    write_all(out.fd(), bytes, path);
    out.publish();
}

void install_interrupt_cleanup()
{
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) std::signal(sig, remove_pending_and_reraise);
}

}  // namespace files
