#include "batch.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <map>

#include "exposure_file.h"
#include "run_report.h"

namespace cli {
namespace {

struct Task {
    std::string in, out;
};

struct Worker {
    pid_t pid;
    int report_fd;  // read end of the pipe the worker writes its report into
    Task task;
};

volatile sig_atomic_t interrupted = 0;

void note_interrupt(int) { interrupted = 1; }

// No SA_RESTART: the wait for a worker returns at once on Ctrl-C.
void on_interrupt(void (*handler)(int))
{
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &action, nullptr);
}

std::string file_name_of(const std::string &path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::vector<Task> plan_tasks(const BatchRequest &request)
{
    struct stat folder;
    if (stat(request.out_dir.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode))
        throw FileError(request.out_dir, "is not a folder");
    std::map<std::string, std::string> by_name;
    std::vector<Task> tasks;
    for (const std::string &in : request.inputs) {
        const std::string name = file_name_of(in);
        const auto [seen, fresh] = by_name.emplace(name, in);
        if (!fresh)
            throw FileError(in, "has the file name of " + seen->second + "; their results would both be " +
                                    request.out_dir + "/" + name);
        tasks.push_back({in, request.out_dir + "/" + name});
    }
    return tasks;
}

void write_report(int fd, const std::string &text)
{
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return;
        done += static_cast<size_t>(n);
    }
}

// The worker's report: "0" and the summary line, or "1" and the reason;
// then any warnings, a line each.
std::string run_one(const Task &task, const BatchRequest &request)
{
    std::string warnings;
    RunRequest run;
    run.in = task.in, run.out = task.out, run.overwrite = request.overwrite, run.overrides = request.overrides;
    run.reprocess = request.reprocess;
    // Workers that share the processors between them read on one thread each.
    if (request.jobs > 1) run.read_threads = 1;
    run.messages = [&warnings](const char *text, bool warning) {
        if (warning) warnings += std::string(text).substr(0, std::string(text).find_last_not_of('\n') + 1) + "\n";
    };
    try {
        const RunSummary summary = run_exposure_file(run);
        const std::string setting = settings_warning(summary);
        return "0" + summary_line(summary) + "\n" + warnings + (setting.empty() ? "" : " *** " + setting + "\n");
    } catch (const std::bad_alloc &) {
        return "1out of memory\n" + warnings;
    } catch (const std::exception &e) {
        return "1" + std::string(e.what()) + "\n" + warnings;
    }
}

Worker start_worker(const Task &task, const BatchRequest &request)
{
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("cannot create a pipe for a worker process");
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("cannot start a worker process");
    if (pid == 0) {
        close(fds[0]);
        install_interrupt_cleanup();  // a worker dies on Ctrl-C, its output unnamed or removed
        write_report(fds[1], run_one(task, request));
        _exit(0);
    }
    close(fds[1]);
    return {pid, fds[0], task};
}

std::string read_report(int fd)
{
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return text;
}

// What the user sees while the batch runs: on a terminal a bar redrawn in
// place, elsewhere a plain line per exposure.
class Progress {
public:
    Progress(size_t total, bool quiet) : total_(total), quiet_(quiet), terminal_(isatty(STDERR_FILENO)) {}

    void skipped(const Task &task)
    {
        ++skipped_;
        line(task.in + ": skipped, " + task.out + " exists (give --overwrite to replace it)", false);
    }
    void finished(const Task &task, const std::string &report)
    {
        const bool ok = !report.empty() && report[0] == '0';
        ++(ok ? succeeded_ : failed_);
        const size_t end = report.find('\n');
        const std::string first = report.empty() ? "the worker process ended without a report"
                                                 : report.substr(1, end == std::string::npos ? end : end - 1);
        line(ok ? task.in + ": " + first : "cridcalc: " + first, !ok);
        for (size_t at = end; at != std::string::npos && at + 1 < report.size();) {
            const size_t next = report.find('\n', at + 1);
            line("cridcalc: " + task.in + ":" + report.substr(at + 1, next - at - 1), true);
            at = next;
        }
    }
    int failed() const { return static_cast<int>(failed_); }

    void summary(bool interrupted_now)
    {
        clear_bar();
        const double seconds = elapsed();
        std::fprintf(stderr, "cridcalc: %zu exposures%s in %.1f s: %zu done, %zu failed, %zu skipped (results "
                             "exist); %.1f exposures per second\n",
                     total_, interrupted_now ? ", interrupted," : "", seconds, succeeded_, failed_, skipped_,
                     seconds > 0 ? double(succeeded_ + failed_) / seconds : 0.0);
    }

private:
    size_t done() const { return succeeded_ + failed_ + skipped_; }
    double elapsed() const
    {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    }
    void clear_bar() const
    {
        if (terminal_) std::fputs("\r\033[K", stderr);
    }
    void line(const std::string &text, bool always)
    {
        clear_bar();
        if (always || (!quiet_ && !terminal_))
            std::fprintf(stderr, "%s%s\n", terminal_ ? "" : counter().c_str(), text.c_str());
        if (terminal_) draw_bar();
        std::fflush(stderr);
    }
    std::string counter() const { return "[" + std::to_string(done()) + "/" + std::to_string(total_) + "] "; }
    void draw_bar() const
    {
        constexpr int width = 30;
        const int filled = total_ ? static_cast<int>(width * done() / total_) : width;
        const size_t run = succeeded_ + failed_, left = total_ - done();
        const double rate = run ? double(run) / elapsed() : 0.0;
        const long eta = rate > 0 ? static_cast<long>(double(left) / rate + 0.5) : 0;
        std::fprintf(stderr, "[%s%s] %zu/%zu  %.1f exposures/s  %ld:%02ld left", std::string(filled, '#').c_str(),
                     std::string(width - filled, '.').c_str(), done(), total_, rate, eta / 60, eta % 60);
    }

    size_t total_, succeeded_ = 0, failed_ = 0, skipped_ = 0;
    bool quiet_, terminal_;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// Waits for one worker to end and reports it; false when none was running.
bool collect(std::vector<Worker> &running, Progress &progress)
{
    int status = 0;
    const pid_t pid = waitpid(-1, &status, 0);
    if (pid < 0) return errno == EINTR;
    for (auto it = running.begin(); it != running.end(); ++it) {
        if (it->pid != pid) continue;
        std::string report = read_report(it->report_fd);
        if (report.empty() && WIFSIGNALED(status))
            report = "1" + it->task.in + ": stopped by signal " + std::to_string(WTERMSIG(status)) + "\n";
        if (!(interrupted && WIFSIGNALED(status))) progress.finished(it->task, report);
        running.erase(it);
        break;
    }
    return true;
}

}  // namespace

int available_processors()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<int>(online) : 1;
}

int run_batch(const BatchRequest &request)
{
    const std::vector<Task> tasks = plan_tasks(request);
    Progress progress(tasks.size(), request.quiet);
    std::vector<Task> todo;
    for (const Task &task : tasks) {
        struct stat existing;
        if (!request.overwrite && stat(task.out.c_str(), &existing) == 0) progress.skipped(task);
        else todo.push_back(task);
    }
    interrupted = 0;
    on_interrupt(note_interrupt);
    std::vector<Worker> running;
    size_t next = 0;
    bool stopping = false;
    while ((next < todo.size() && !interrupted) || !running.empty()) {
        while (!interrupted && next < todo.size() && running.size() < static_cast<size_t>(request.jobs))
            running.push_back(start_worker(todo[next++], request));
        if (interrupted && !stopping) {
            for (const Worker &w : running) kill(w.pid, SIGTERM);
            stopping = true;
        }
        if (!collect(running, progress)) break;
    }
    install_interrupt_cleanup();
    progress.summary(interrupted);
    if (interrupted) return 130;
    return progress.failed() ? 1 : 0;
}

}  // namespace cli
