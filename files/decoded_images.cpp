#include "decoded_images.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

namespace files {
namespace {

constexpr int64_t BLOCK = 2880;
// The helper's address space beyond its images: the program and CFITSIO,
// and the buffers of the tiles it decodes (at most 2^24 pixels each, which
// CFITSIO may hold as doubles).
constexpr int64_t BASE_ADDRESS_SPACE = int64_t{1} << 30;
// Its CPU time: ten seconds, and one more for each 8 MB decoded, about ten
// times what the slowest decoder (HCOMPRESS, 90 MB/s on the development
// machine) takes.
constexpr int64_t BASE_CPU_SECONDS = 10, BYTES_PER_CPU_SECOND = int64_t{8} << 20;
// Runs of the helper side by side for one file.
constexpr size_t MOST_RUNS = 4;

int64_t padded(int64_t bytes) { return (bytes + BLOCK - 1) / BLOCK * BLOCK; }

int64_t whole(const ScreenedHdu &h, const std::string &key)
{
    return static_cast<int64_t>(h.numeric(key).value_or(0));
}

// The bytes of an image decoded, as its compressed header declares it (the
// screen bounds each axis and their number).
int64_t decoded_bytes(const ScreenedHdu &h)
{
    int64_t bytes = std::abs(whole(h, "ZBITPIX")) / 8;
    for (int64_t a = 1; a <= whole(h, "ZNAXIS"); ++a)
        if (__builtin_mul_overflow(bytes, whole(h, "ZNAXIS" + std::to_string(a)), &bytes))
            return std::numeric_limits<int64_t>::max();
    return bytes;
}

int64_t saturated_sum(int64_t a, int64_t b)
{
    int64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<int64_t>::max() : sum;
}

// What the helper may use: address space in proportion to the largest
// image, CPU time to all of them, and an output of at most the plain file
// they make (each header no longer than the compressed one, plus a block).
struct Limits {
    int64_t address_space = BASE_ADDRESS_SPACE, cpu_seconds = BASE_CPU_SECONDS, output_bytes = BLOCK;
};

Limits limits_for(const std::vector<CompressedImage> &images)
{
    Limits l;
    int64_t largest = 0, total = 0;
    for (const CompressedImage &image : images) {
        const int64_t bytes = decoded_bytes(*image.hdu);
        largest = std::max(largest, bytes);
        total = saturated_sum(total, bytes);
        l.output_bytes = saturated_sum(l.output_bytes, saturated_sum(image.hdu->data - image.hdu->head + BLOCK,
                                                                     padded(std::min(bytes, int64_t{1} << 60))));
    }
    l.address_space = saturated_sum(BASE_ADDRESS_SPACE, std::min(largest, int64_t{1} << 60) * 4);
    l.cpu_seconds = BASE_CPU_SECONDS + total / BYTES_PER_CPU_SECOND;
    return l;
}

// How one run of the helper ended: no failure when it decoded every image.
struct Ending {
    std::string failure;
    int output = -1;
    bool started = true;
};

class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor()
    {
        if (fd_ >= 0) close(fd_);
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// The reason a helper that refused an image wrote as its output: one line
// of printable text.
std::string reason_written(int output)
{
    char text[200];
    const ssize_t n = pread(output, text, sizeof text, 0);
    std::string reason;
    for (ssize_t i = 0; i < n; ++i)
        if (text[i] >= 32 && text[i] < 127) reason += text[i];
    return reason.empty() ? "no reason given" : reason;
}

std::string described(int status, int output)
{
    if (WIFSIGNALED(status)) {
        const int signal = WTERMSIG(status);
        if (signal == SIGXCPU || signal == SIGKILL)
            return "the decoder was stopped by its CPU time limit (signal " + std::to_string(signal) + ")";
        if (signal == SIGXFSZ) return "the decoder wrote more than the images (signal " + std::to_string(signal) + ")";
        return "the decoder stopped with signal " + std::to_string(signal);
    }
    const int code = WEXITSTATUS(status);
    if (code == 1) return "the decoder refused it: " + reason_written(output);
    return "the decoder ended with status " + std::to_string(code);
}

// A spawned helper inherits neither the caller's signal mask nor its
// ignored signals: the limits' signals must end it.
class SpawnAttributes {
public:
    SpawnAttributes()
    {
        posix_spawnattr_init(&attr_);
        sigset_t all, none;
        sigfillset(&all);
        sigemptyset(&none);
        posix_spawnattr_setsigdefault(&attr_, &all);
        posix_spawnattr_setsigmask(&attr_, &none);
        posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    }
    ~SpawnAttributes() { posix_spawnattr_destroy(&attr_); }
    const posix_spawnattr_t *get() const { return &attr_; }

private:
    posix_spawnattr_t attr_;
};

// The helper's descriptors: the standard streams on /dev/null, the input
// as 3, the output as 4, nothing else.
class SpawnFiles {
public:
    SpawnFiles(int input, int output)
    {
        posix_spawn_file_actions_init(&actions_);
        posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions_, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions_, 2, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&actions_, input, 3);
        posix_spawn_file_actions_adddup2(&actions_, output, 4);
        posix_spawn_file_actions_addclosefrom_np(&actions_, 5);
    }
    ~SpawnFiles() { posix_spawn_file_actions_destroy(&actions_); }
    const posix_spawn_file_actions_t *get() const { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

// The descriptor moved above the helper's own (0 to 4), so that placing
// one of them cannot overwrite the other.
int above_helpers_own(int fd)
{
    if (fd < 0 || fd > 4) return fd;
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 5);
    close(fd);
    return moved;
}

// A run of the helper: its process, and its output until it is read.
struct Run {
    pid_t pid = 0;
    std::unique_ptr<Descriptor> output;
    Ending ending;  // a failure to start it
};

// Starts the helper over `images`, its input read through a descriptor of
// its own, read only.
Run start_decoder(const InputFits &in, const std::vector<CompressedImage> &images)
{
    Run run;
    const std::string program = decoder_path();
    if (program.empty()) {
        run.ending = {"no decoder: cridcalc-unpack is not installed beside libcridcalc_files and CRIDCALC_UNPACK is "
                      "not set", -1, false};
        return run;
    }
    const Descriptor input(above_helpers_own(open(("/proc/self/fd/" + std::to_string(in.fd())).c_str(), O_RDONLY | O_CLOEXEC)));
    run.output = std::make_unique<Descriptor>(above_helpers_own(memfd_create("cridcalc-decoded", MFD_CLOEXEC | MFD_ALLOW_SEALING)));
    if (input.get() < 0 || run.output->get() < 0) {
        run.ending = {std::string("the decoder cannot be given its files: ") + std::strerror(errno), -1, false};
        return run;
    }
    const Limits l = limits_for(images);
    std::vector<std::string> arguments = {program, std::to_string(l.address_space), std::to_string(l.cpu_seconds),
                                          std::to_string(l.output_bytes)};
    for (const CompressedImage &image : images) arguments.push_back(std::to_string(image.hdu->number));
    std::vector<char *> argv;
    for (std::string &a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Only the library search path the caller has, so that the helper
    // links the same CFITSIO.
    std::string library_path = "LD_LIBRARY_PATH=";
    std::vector<char *> env;
    if (const char *p = std::getenv("LD_LIBRARY_PATH")) env.push_back((library_path += p).data());
    env.push_back(nullptr);

    const SpawnFiles files(input.get(), run.output->get());
    const SpawnAttributes attributes;
    if (const int e = posix_spawn(&run.pid, program.c_str(), files.get(), attributes.get(), argv.data(), env.data())) {
        run.pid = 0;
        const std::string why = e == ENOENT || e == EACCES || e == ENOEXEC ? "no decoder: " : "the decoder cannot start: ";
        run.ending = {why + program + ": " + std::strerror(e), -1, false};
    }
    return run;
}

// Waits for the run to end: its output, sealed, or its failure.
Ending finish_decoder(Run &run)
{
    if (!run.pid) return run.ending;
    int status = 0;
    while (waitpid(run.pid, &status, 0) < 0)
        if (errno != EINTR) return {std::string("the decoder's end is unknown: ") + std::strerror(errno)};
    const int output = run.output->get();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {described(status, output)};
    // Sealed, the memory file can change no more, whoever else holds it.
    if (fcntl(output, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
        return {std::string("the decoder's output cannot be sealed: ") + std::strerror(errno)};
    return {"", run.output->release()};
}

Ending run_decoder(const InputFits &in, const std::vector<CompressedImage> &images)
{
    Run run = start_decoder(in, images);
    return finish_decoder(run);
}

// The images in at most MOST_RUNS groups of about equal decoded bytes, in
// file order, for runs of the helper side by side: CFITSIO decodes one
// image at a time in a process, whatever its threads.
std::vector<std::vector<CompressedImage>> groups_of(const std::vector<CompressedImage> &images)
{
    int64_t total = 0;
    for (const CompressedImage &image : images) total = saturated_sum(total, decoded_bytes(*image.hdu));
    const size_t count = std::min(images.size(), MOST_RUNS);
    std::vector<std::vector<CompressedImage>> groups(1);
    int64_t done = 0;
    for (const CompressedImage &image : images) {
        if (!groups.back().empty() && groups.size() < count &&
            done >= total / static_cast<int64_t>(count) * static_cast<int64_t>(groups.size()))
            groups.emplace_back();
        groups.back().push_back(image);
        done = saturated_sum(done, decoded_bytes(*image.hdu));
    }
    return groups;
}

[[noreturn]] void refuse(const InputFits &in, const CompressedImage &image, const std::string &why)
{
    in.fail(image.label + ": its compressed data cannot be decoded (" + why + ")", CRIDCALC_FILES_E_DATA);
}

// The reason of a FileError without the name it starts with.
std::string reason_of(const FileError &e, const std::string &name)
{
    const std::string text = e.what();
    return text.compare(0, name.size() + 2, name + ": ") == 0 ? text.substr(name.size() + 2) : text;
}

// Every image decoded is what its compressed header declares.
void check_decoded(const InputFits &in, const InputFits &decoded, const std::vector<CompressedImage> &images)
{
    const std::vector<ScreenedHdu> &hdus = decoded.hdus();
    for (size_t i = 0; i < images.size(); ++i) {
        const ScreenedHdu &z = *images[i].hdu;
        bool same = i + 1 < hdus.size() && hdus[i + 1].kind == HduKind::image;
        const ScreenedHdu *d = same ? &hdus[i + 1] : nullptr;
        same = same && whole(*d, "BITPIX") == whole(z, "ZBITPIX") && whole(*d, "NAXIS") == whole(z, "ZNAXIS");
        for (int64_t a = 1; same && a <= whole(z, "ZNAXIS"); ++a)
            same = whole(*d, "NAXIS" + std::to_string(a)) == whole(z, "ZNAXIS" + std::to_string(a));
        if (!same) refuse(in, images[i], "the decoder wrote an image of another size or type");
    }
}

}  // namespace

std::string decoder_path()
{
    if (const char *given = std::getenv("CRIDCALC_UNPACK"); given && *given) return given;
    Dl_info library{};
    if (!dladdr(reinterpret_cast<void *>(&decoder_path), &library) || !library.dli_fname) return "";
    char *real = realpath(library.dli_fname, nullptr);
    if (!real) return "";
    std::string folder(real);
    std::free(real);
    folder.erase(folder.rfind('/') + 1);
    for (const std::string &candidate : {folder + CRIDCALC_UNPACK_FROM_LIBDIR, folder + "cridcalc-unpack"})
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    return "";
}

// Decodes one group of images: their decoded file, checked; a refusal
// naming the image that could not be decoded otherwise.
std::unique_ptr<InputFits> decoded_file(const InputFits &in, const std::vector<CompressedImage> &images, Ending ending)
{
    // Should the run over the group fail, each image alone finds the one
    // to name.
    if (!ending.failure.empty()) {
        for (size_t i = 0; i < images.size() && images.size() > 1 && ending.started; ++i) {
            const Ending alone = run_decoder(in, {images[i]});
            if (alone.output >= 0) close(alone.output);
            if (!alone.failure.empty()) refuse(in, images[i], alone.failure);
        }
        refuse(in, images.front(), ending.failure);
    }
    std::unique_ptr<InputFits> decoded;
    try {
        decoded = std::make_unique<InputFits>(ending.output, in.path());
    } catch (const FileError &e) {
        refuse(in, images.front(), "the decoder wrote no sound FITS file: " + reason_of(e, in.path()));
    }
    check_decoded(in, *decoded, images);
    return decoded;
}

std::shared_ptr<const DecodedImages> decode_images(const InputFits &in, const std::vector<CompressedImage> &images)
{
    const auto groups = groups_of(images);
    std::vector<Run> runs;
    for (const auto &group : groups) runs.push_back(start_decoder(in, group));
    std::vector<Ending> endings;
    for (Run &run : runs) endings.push_back(finish_decoder(run));
    auto decoded = std::make_shared<DecodedImages>();
    // Descriptors of outputs not yet taken over close with these.
    std::vector<std::unique_ptr<Descriptor>> unread;
    for (const Ending &e : endings) unread.push_back(std::make_unique<Descriptor>(e.output));
    for (size_t g = 0; g < groups.size(); ++g) {
        Ending ending = endings[g];
        ending.output = unread[g]->release();
        decoded->files.push_back(decoded_file(in, groups[g], ending));
        for (size_t i = 0; i < groups[g].size(); ++i)
            decoded->places.push_back({decoded->files.back().get(), &decoded->files.back()->hdus()[i + 1]});
    }
    return decoded;
}

}  // namespace files
