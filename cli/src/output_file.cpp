/*
 * Puts a finished byte buffer on disk so that the target name shows only complete content.
 * publish_file first tries an unnamed file in the target's folder and, where that can't be done, a
 * named temporary one; both end in a link or a rename. The name of a temporary file is shared with
 * the signal handler through one buffer and one flag, which allows for one such file at a time in
 * the process. check_output_path is the earlier look that refuses a bad target before work is
 * spent.
 */
#include "output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "fits_file.h"

namespace cli {
namespace {

// The named temporary file of the write in progress, for the signal handler.
char pending_temp[4096];
std::atomic<bool> temp_pending{false};

void remove_pending_and_reraise(int sig)
{
    // unlink and raise may be called in a signal handler. Raising the signal again under its
    // default action lets the parent see the process end by that signal.
    if (temp_pending.load()) unlink(pending_temp);
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

class PendingTemp {
public:
    explicit PendingTemp(const std::string &path) : path_(path)
    {
        std::strncpy(pending_temp, path.c_str(), sizeof pending_temp - 1);
        // Set after the name is copied, so the handler can't read a half-written path.
        temp_pending.store(true);
    }
    ~PendingTemp()
    {
        // Without overwrite, move_into_place has already removed the name and this unlink finds
        // nothing.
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
    // "out.fits" gives ".", "/out.fits" gives "/" and "a/b.fits" gives "a".
    return slash == 0 ? "/" : path.substr(0, slash);
}

// A hidden name beside the target, unique among running processes.
std::string temp_name(const std::string &path)
{
    const auto slash = path.rfind('/');
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    // Staying in the target's folder keeps both names on one file system, as rename and link
    // require.
    return folder_of(path) + "/." + base + ".part-" + std::to_string(getpid());
}

[[noreturn]] void fail(const std::string &path, const std::string &what)
{
    throw FileError(path, what + ": " + std::strerror(errno));
}

void write_all(int fd, const std::vector<unsigned char> &bytes, const std::string &path)
{
    size_t done = 0;
    while (done < bytes.size()) {
        // write may take fewer bytes than offered, so the loop goes on from done.
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail(path, "cannot write");
        done += static_cast<size_t>(n);
    }
    if (fsync(fd) != 0) fail(path, "cannot write");
}

// Gives the complete temporary file the target's name.
void move_into_place(const std::string &temp, const std::string &path, bool overwrite)
{
    if (overwrite) {
        if (rename(temp.c_str(), path.c_str()) != 0) fail(path, "cannot rename the finished file into place");
        return;
    }
    // link() refuses an existing name, so nothing that appeared meanwhile is lost.
    if (link(temp.c_str(), path.c_str()) != 0) {
        if (errno == EEXIST) throw FileError(path, "already exists (give --overwrite to replace it)");
        fail(path, "cannot give the finished file its name");
    }
    unlink(temp.c_str());
}

mode_t file_mode()
{
    // The mask can be read only by setting it, so it is put back at once; 022 gives mode 0644.
    const mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

// A named temporary file: removed on failure and by the signal handler.
void publish_through_named_temp(const std::string &path, const std::vector<unsigned char> &bytes, bool overwrite)
{
    std::string name = temp_name(path) + "-XXXXXX";
    const int fd = mkstemp(name.data());
    if (fd < 0) fail(path, "cannot create a temporary file in " + folder_of(path));
    PendingTemp temp(name);
    // mkstemp creates the file with mode 0600, so the usual mode is set afterwards.
    fchmod(fd, file_mode());
    try {
        write_all(fd, bytes, path);
    } catch (...) {
        close(fd);
        throw;
    }
    close(fd);
    move_into_place(temp.path(), path, overwrite);
    if (overwrite) temp.keep();  // renamed: the temporary name no longer exists
}

// An unnamed file (O_TMPFILE): if the process dies before it has a name,
// the system reclaims it and nothing is left behind. Returns false where
// the file system lacks unnamed files.
bool publish_through_unnamed_file(const std::string &path, const std::vector<unsigned char> &bytes, bool overwrite)
{
    const int fd = open(folder_of(path).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, file_mode());
    if (fd < 0) return false;
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    try {
        write_all(fd, bytes, path);
        // linkat can't replace an existing name, so overwriting links a temporary name first and
        // renames it. Returning false sends publish_file to the named temporary file.
        if (overwrite) {
            const std::string name = temp_name(path);
            if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
                close(fd);
                return false;
            }
            PendingTemp temp(name);
            move_into_place(name, path, true);
            temp.keep();
        } else if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0) {
            if (errno == EEXIST) throw FileError(path, "already exists (give --overwrite to replace it)");
            close(fd);
            return false;
        }
    } catch (...) {
        close(fd);
        throw;
    }
    close(fd);
    return true;
}

}  // namespace

void check_output_path(const std::string &path, bool overwrite, const std::vector<std::string> &inputs)
{
    struct stat folder;
    if (stat(folder_of(path).c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode))
        throw FileError(path, "its folder " + folder_of(path) + " does not exist");
    struct stat target;
    if (stat(path.c_str(), &target) != 0) return;
    if (S_ISDIR(target.st_mode)) throw FileError(path, "is a folder");
    for (const auto &input : inputs) {
        struct stat in;
        // Device and inode match through symbolic links, hard links and other spellings of the
        // path, and the test holds with overwrite too.
        if (stat(input.c_str(), &in) == 0 && in.st_dev == target.st_dev && in.st_ino == target.st_ino)
            throw FileError(path, "is the input file, which is never modified; choose another output");
    }
    if (!overwrite) throw FileError(path, "already exists (give --overwrite to replace it)");
}

void publish_file(const std::string &path, const std::vector<unsigned char> &bytes, bool overwrite)
{
    if (!publish_through_unnamed_file(path, bytes, overwrite)) publish_through_named_temp(path, bytes, overwrite);
}

void install_interrupt_cleanup()
{
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) std::signal(sig, remove_pending_and_reraise);
}

}  // namespace cli
