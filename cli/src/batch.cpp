#include "batch.h"

#include <sched.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "batch_outcome.h"
#include "batch_progress.h"
#include "exposure_file.h"
#include "run_report.h"
#include "usage_error.h"

namespace cli {
namespace {

struct Task {
    std::string in, out;
};

struct Worker {
    pid_t pid;
    int report_fd;  // read end of the pipe the worker writes its report into
    size_t task;    // index into the tasks and outcomes
    std::chrono::steady_clock::time_point started;
};

volatile sig_atomic_t stop_signal = 0;  // the signal that stops the batch, 0 while it runs

void note_stop(int sig) { stop_signal = sig; }
void note_tick(int) {}

// No SA_RESTART: the wait for a worker returns at once on Ctrl-C, and on
// the tick that redraws the progress line.
void catch_signals()
{
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    action.sa_handler = note_stop;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &action, nullptr);
    action.sa_handler = note_tick;
    sigaction(SIGALRM, &action, nullptr);
}

void tick_every_second(bool on)
{
    const timeval period{on ? 1 : 0, 0};
    const itimerval timer{period, period};
    setitimer(ITIMER_REAL, &timer, nullptr);
}

std::string file_name_of(const std::string &path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string folder_of(const std::string &path)
{
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool same_file(const struct stat &a, const struct stat &b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

void make_folder(const std::string &dir)
{
    std::error_code error;
    if (std::filesystem::exists(dir, error) && !std::filesystem::is_directory(dir, error))
        throw FileError(dir, "is not a folder");
    std::filesystem::create_directories(dir, error);
    if (error) throw FileError(dir, "cannot create the folder: " + error.message());
}

// Creating a file is the only sure test: access() passes for root on a
// read-only or virtual file system.
void check_writable(const std::string &dir)
{
    std::string probe = dir + "/.cridcalc-probe-XXXXXX";
    const int fd = mkstemp(probe.data());
    if (fd < 0) throw FileError(dir, std::string("cannot be written to: ") + std::strerror(errno));
    close(fd);
    unlink(probe.c_str());
}

// Results named as their inputs, in the inputs' own folder, would replace them.
void refuse_input_folder(const BatchRequest &request)
{
    struct stat out;
    if (!request.suffix.empty() || stat(request.out_dir.c_str(), &out) != 0) return;
    for (const std::string &in : request.inputs) {
        struct stat folder;
        if (stat(folder_of(in).c_str(), &folder) == 0 && same_file(folder, out))
            throw UsageError("--out-dir: " + request.out_dir + " is the folder of the input " + in +
                             ", whose result would replace it; choose another folder or give --suffix SUFFIX");
    }
}

std::string output_of(const std::string &in, const BatchRequest &request)
{
    const std::string name = with_suffix(file_name_of(in), request.suffix);
    if (!request.out_dir.empty()) return request.out_dir + "/" + name;
    return in.substr(0, in.size() - file_name_of(in).size()) + name;
}

std::vector<Task> plan_tasks(const BatchRequest &request)
{
    std::map<std::string, std::string> by_output;
    std::vector<Task> tasks;
    for (const std::string &in : request.inputs) {
        const std::string out = output_of(in, request);
        const auto [seen, fresh] = by_output.emplace(out, in);
        if (!fresh) throw FileError(in, "has the result name of " + seen->second + ": both would be " + out);
        tasks.push_back({in, out});
    }
    std::set<std::pair<dev_t, ino_t>> inputs;
    for (const Task &t : tasks) {
        struct stat in;
        if (stat(t.in.c_str(), &in) == 0) inputs.insert({in.st_dev, in.st_ino});
    }
    for (const Task &t : tasks) {
        struct stat out;
        if (stat(t.out.c_str(), &out) == 0 && inputs.count({out.st_dev, out.st_ino}))
            throw FileError(t.out, "is the result of " + t.in + " and one of the inputs; choose another suffix");
    }
    return tasks;
}

void check_output_folders(const std::vector<Task> &tasks)
{
    std::set<std::string> folders;
    for (const Task &t : tasks) folders.insert(folder_of(t.out));
    for (const std::string &folder : folders) check_writable(folder);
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

// The counts a worker sends back, on its report's second line.
std::string counts_line(const RunSummary &s)
{
    std::ostringstream line;
    line << s.rows << ' ' << s.cols << ' ' << s.reads << ' ' << static_cast<int>(s.settings.readout) << ' '
         << s.step_performed << ' ' << s.fitted << ' ' << s.with_jumps << ' ' << s.with_spikes << ' '
         << s.no_good_sample << ' ' << s.nan_results;
    return line.str();
}

RunSummary parse_counts(const std::string &line)
{
    RunSummary s;
    std::istringstream in(line);
    int readout = 0;
    in >> s.rows >> s.cols >> s.reads >> readout >> s.step_performed >> s.fitted >> s.with_jumps >> s.with_spikes >>
        s.no_good_sample >> s.nan_results;
    s.settings.readout = static_cast<Readout>(readout);
    return s;
}

// A pipe holds 64 KiB: a longer report would block the worker before the
// batch reads it.
constexpr size_t LONGEST_REPORT = 60000;

// The worker's report: "0" and the counts, or "1" and the reason; then
// any warnings, a line each.
std::string run_one(const Task &task, const BatchRequest &request, int jobs)
{
    std::string warnings;
    RunRequest run;
    run.in = task.in, run.out = task.out, run.overwrite = request.overwrite, run.overrides = request.overrides;
    run.reprocess = request.reprocess;
    // Workers that share the processors between them read on one thread each.
    if (jobs > 1) run.read_threads = 1;
    run.threads = request.threads;
    run.messages = [&warnings](const char *text, bool warning) {
        if (warning) warnings += std::string(text).substr(0, std::string(text).find_last_not_of('\n') + 1) + "\n";
    };
    std::string report;
    try {
        const RunSummary summary = run_exposure_file(run);
        const std::string setting = settings_warning(summary);
        report = "0" + counts_line(summary) + "\n" + warnings + (setting.empty() ? "" : "warning: " + setting + "\n");
    } catch (const std::bad_alloc &) {
        report = "1out of memory\n" + warnings;
    } catch (const std::exception &e) {
        report = "1" + std::string(e.what()) + "\n" + warnings;
    }
    if (report.size() > LONGEST_REPORT) report.resize(report.rfind('\n', LONGEST_REPORT) + 1);
    return report;
}

Worker start_worker(size_t index, const Task &task, const BatchRequest &request, int jobs)
{
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("cannot create a pipe for a worker process");
    std::fflush(nullptr);
    const pid_t batch = getpid();
    // The stop signals wait until the worker has its own handlers: one sent
    // while it starts must not reach the batch's handler, inherited by fork,
    // which would only note it.
    sigset_t stops, before;
    sigemptyset(&stops);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, sig);
    sigprocmask(SIG_BLOCK, &stops, &before);
    const pid_t pid = fork();
    if (pid == 0) {
        // The worker ends with the batch, even one killed by SIGKILL: the
        // system sends it SIGTERM when the batch's process ends. A batch
        // that ended before the request shows in the worker's new parent.
        if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != batch) _exit(1);
        close(fds[0]);
        install_interrupt_cleanup();  // a worker dies on Ctrl-C, its output unnamed or removed
        sigprocmask(SIG_SETMASK, &before, nullptr);
        write_report(fds[1], run_one(task, request, jobs));
        _exit(0);
    }
    sigprocmask(SIG_SETMASK, &before, nullptr);
    if (pid < 0) throw std::runtime_error("cannot start a worker process");
    close(fds[1]);
    return {pid, fds[0], index, std::chrono::steady_clock::now()};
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

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The reason without the input's name in front: the summary names it.
std::string reason_for(const std::string &in, const std::string &what)
{
    const std::string prefix = in + ": ";
    return what.compare(0, prefix.size(), prefix) == 0 ? what.substr(prefix.size()) : what;
}

// Fills the outcome from the worker's report; returns the warnings.
std::vector<std::string> take_report(Outcome &o, const std::string &report, int status, bool overwrite)
{
    std::vector<std::string> lines = lines_of(report);
    if (lines.empty()) {
        o.status = BatchStatus::failed;
        o.reason = WIFSIGNALED(status) ? "the worker process was stopped by signal " + std::to_string(WTERMSIG(status))
                                       : "the worker process ended without a report";
        return {};
    }
    const bool done = lines[0][0] == '0';
    o.status = done ? BatchStatus::done : BatchStatus::failed;
    if (done) o.run = parse_counts(lines[0].substr(1));
    else o.reason = reason_for(o.input, lines[0].substr(1));
    // A result that another process wrote meanwhile is there: as good as ours.
    struct stat existing;
    if (!done && !overwrite && stat(o.output.c_str(), &existing) == 0) {
        o.status = BatchStatus::skipped;
        o.reason = o.output + " was written meanwhile by another process";
    }
    return {lines.begin() + 1, lines.end()};
}

// Waits for one worker to end and reports it; false when none was running.
bool collect(std::vector<Worker> &running, std::vector<Outcome> &outcomes, Progress &progress, bool overwrite)
{
    int status = 0;
    const pid_t pid = waitpid(-1, &status, 0);
    if (pid < 0) return errno == EINTR;
    for (auto it = running.begin(); it != running.end(); ++it) {
        if (it->pid != pid) continue;
        const std::string report = read_report(it->report_fd);
        Outcome &o = outcomes[it->task];
        o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - it->started).count();
        const bool stopped_by_us = stop_signal && WIFSIGNALED(status);
        running.erase(it);
        if (!stopped_by_us) {
            const std::vector<std::string> warnings = take_report(o, report, status, overwrite);
            progress.report(o, warnings);
        }
        break;
    }
    return true;
}

std::vector<Outcome> outcomes_of(const std::vector<Task> &tasks)
{
    std::vector<Outcome> outcomes;
    for (const Task &t : tasks) {
        outcomes.emplace_back();
        outcomes.back().input = t.in, outcomes.back().output = t.out;
    }
    return outcomes;
}

// Existing results are kept, their inputs skipped; the rest are to run.
std::vector<size_t> inputs_to_run(std::vector<Outcome> &outcomes, Progress &progress, bool overwrite)
{
    std::vector<size_t> todo;
    for (size_t i = 0; i < outcomes.size(); ++i) {
        struct stat existing;
        if (overwrite || stat(outcomes[i].output.c_str(), &existing) != 0) {
            todo.push_back(i);
            continue;
        }
        outcomes[i].status = BatchStatus::skipped;
        outcomes[i].reason = outcomes[i].output + " exists (give --overwrite to replace it)";
        progress.report(outcomes[i], {});
    }
    return todo;
}

}  // namespace

int available_processors()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<int>(online) : 1;
}

std::vector<std::string> read_input_list(std::istream &in)
{
    std::vector<std::string> names;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) names.push_back(line);
    }
    return names;
}

std::string with_suffix(const std::string &file_name, const std::string &suffix)
{
    const auto dot = file_name.rfind('.');
    if (dot == std::string::npos || dot == 0) return file_name + suffix;
    return file_name.substr(0, dot) + suffix + file_name.substr(dot);
}

int run_batch(const BatchRequest &request)
{
    if (!request.out_dir.empty()) make_folder(request.out_dir);
    refuse_input_folder(request);
    const std::vector<Task> tasks = plan_tasks(request);
    check_output_folders(tasks);
    const bool summary_file = !request.summary.empty() && request.summary != "-";  // "-": standard output
    if (summary_file) check_output_path(request.summary, true, request.inputs);
    const int jobs = request.jobs > 0 ? request.jobs : available_processors();

    std::vector<Outcome> outcomes = outcomes_of(tasks);
    Progress progress(tasks.size(), request.quiet);
    const std::vector<size_t> todo = inputs_to_run(outcomes, progress, request.overwrite);
    stop_signal = 0;
    catch_signals();
    progress.start(todo.size(), jobs);
    tick_every_second(progress.on_terminal());
    std::vector<Worker> running;
    size_t next = 0;
    bool stopping = false;
    while ((next < todo.size() && !stop_signal) || !running.empty()) {
        while (!stop_signal && next < todo.size() && running.size() < static_cast<size_t>(jobs)) {
            running.push_back(start_worker(todo[next], tasks[todo[next]], request, jobs));
            ++next;
        }
        if (stop_signal && !stopping) {
            for (const Worker &w : running) kill(w.pid, SIGTERM);
            stopping = true;
        }
        progress.running(running.size());
        if (!collect(running, outcomes, progress, request.overwrite)) break;
    }
    tick_every_second(false);
    install_interrupt_cleanup();
    const bool interrupted = stop_signal != 0;
    progress.finish(outcomes, interrupted);
    bool any_failed = false;
    for (const Outcome &o : outcomes) any_failed = any_failed || o.status == BatchStatus::failed;
    const int exit_status = interrupted ? 128 + stop_signal : any_failed ? 1 : 0;
    if (!request.summary.empty()) {
        const std::string json = batch_json(outcomes, progress.seconds(), exit_status, interrupted);
        if (summary_file) publish_file(request.summary, {json.begin(), json.end()}, true);
        else std::fwrite(json.data(), 1, json.size(), stdout);
    }
    return exit_status;
}

}  // namespace cli
