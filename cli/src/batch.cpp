#include "batch.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
#include "file_error.h"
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
void refuse_input_folder(const BatchRequest &request, const std::vector<std::string> &inputs)
{
    struct stat out;
    if (!request.suffix.empty() || stat(request.out_dir.c_str(), &out) != 0) return;
    for (const std::string &in : inputs) {
        struct stat folder;
        if (stat(folder_of(in).c_str(), &folder) == 0 && same_file(folder, out))
            throw UsageError("--out-dir: " + quoted_name(request.out_dir) + " is the folder of the input " +
                             quoted_name(in) + ", whose result would replace it; choose another folder or give "
                             "--suffix SUFFIX");
    }
}

// Each file once, at its first place in the list, however it is named.
std::vector<std::string> unique_inputs(const std::vector<std::string> &inputs)
{
    std::set<std::pair<dev_t, ino_t>> files;
    std::set<std::string> names;
    std::vector<std::string> unique;
    for (const std::string &in : inputs) {
        struct stat st;
        const bool fresh = stat(in.c_str(), &st) == 0 ? files.insert({st.st_dev, st.st_ino}).second
                                                       : names.insert(in).second;
        if (fresh) unique.push_back(in);
    }
    return unique;
}

std::string output_of(const std::string &in, const BatchRequest &request)
{
    const std::string name = with_suffix(file_name_of(in), request.suffix);
    if (!request.out_dir.empty()) return request.out_dir + "/" + name;
    return in.substr(0, in.size() - file_name_of(in).size()) + name;
}

// Whether the file is a result of the step, by its header; a file that
// cannot be read is left to its run, which says why.
bool is_result(const std::string &path)
{
    int32_t result = 0;
    cridcalc_files_outcome o;
    return cridcalc_file_is_result(path.c_str(), &result, &o) == CRIDCALC_FILES_OK && result;
}

const char *const RESULT_INPUT = "is a result of cridcalc (its header carries the result keywords); give "
                                 "--reprocess to fit it again";

// The tasks, and the inputs found to be results already (by index) among
// those the result of another input would replace: the old result of that
// input, replaced and not run. Without overwrite nothing is replaced: the
// other input is skipped, its result existing.
std::vector<Task> plan_tasks(const std::vector<std::string> &inputs, const BatchRequest &request,
                             std::set<size_t> &results)
{
    std::map<std::string, std::string> by_output;
    std::vector<Task> tasks;
    for (const std::string &in : inputs) {
        const std::string out = output_of(in, request);
        const auto [seen, fresh] = by_output.emplace(out, in);
        if (!fresh)
            throw FileError(in, "has the result name of " + quoted_name(seen->second) + ": both would be " +
                                    quoted_name(out));
        tasks.push_back({in, out});
    }
    std::map<std::pair<dev_t, ino_t>, size_t> input_at;
    for (size_t i = 0; i < tasks.size(); ++i) {
        struct stat in;
        if (stat(tasks[i].in.c_str(), &in) == 0) input_at[{in.st_dev, in.st_ino}] = i;
    }
    for (const Task &t : tasks) {
        struct stat out;
        if (stat(t.out.c_str(), &out) != 0) continue;
        const auto other = input_at.find({out.st_dev, out.st_ino});
        if (other == input_at.end() || !request.overwrite) continue;
        if (!request.reprocess && is_result(t.out)) {
            results.insert(other->second);
            continue;
        }
        throw FileError(t.out, "is the result of " + quoted_name(t.in) + " and one of the inputs" +
                                   (request.reprocess ? "" : ", not a result itself") + "; choose another suffix");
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

// The worker's report: "0" and the counts, "1" and the reason of a
// failure, or "2" and why the input was skipped; then any warnings, a line
// each.
std::string run_one(const Task &task, const BatchRequest &request, int jobs)
{
    if (!request.reprocess && is_result(task.in)) return std::string("2") + RESULT_INPUT + "\n";
    std::string warnings;
    RunRequest run;
    run.in = task.in, run.out = task.out, run.overwrite = request.overwrite, run.overrides = request.overrides;
    run.reprocess = request.reprocess, run.compress = request.compress;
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

char *title_area = nullptr;  // argv's strings, one after another
size_t title_bytes = 0;

// A worker shows its input: `ps` and /proc/PID/cmdline show "cridcalc run
// INPUT" in argv's memory (cut to its length), top and `ps -o comm` the
// input's file name (cut to the 15 bytes the system keeps).
void set_process_title(const std::string &input)
{
    prctl(PR_SET_NAME, file_name_of(input).substr(0, 15).c_str(), 0, 0, 0);
    if (!title_area) return;
    const std::string title = "cridcalc run " + input;
    std::memset(title_area, 0, title_bytes);
    std::memcpy(title_area, title.data(), std::min(title.size(), title_bytes - 1));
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
        set_process_title(task.in);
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
    for (const std::string &name : {in, quoted_name(in)}) {
        const std::string prefix = name + ": ";
        if (what.compare(0, prefix.size(), prefix) == 0) return what.substr(prefix.size());
    }
    return what;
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
    if (lines[0][0] == '2') {
        o.status = BatchStatus::skipped, o.result_input = true, o.reason = lines[0].substr(1);
        return {lines.begin() + 1, lines.end()};
    }
    o.status = done ? BatchStatus::done : BatchStatus::failed;
    if (done) o.run = parse_counts(lines[0].substr(1));
    else o.reason = reason_for(o.input, lines[0].substr(1));
    // A result that another process wrote meanwhile is there: as good as ours.
    struct stat existing;
    if (!done && !overwrite && stat(o.output.c_str(), &existing) == 0) {
        o.status = BatchStatus::skipped;
        o.reason = quoted_name(o.output) + " was written meanwhile by another process";
    }
    return {lines.begin() + 1, lines.end()};
}

// Where the outcome of each finished input goes as one JSON line, written
// at once: a batch killed even by SIGKILL leaves the record of what ended.
class Log {
public:
    explicit Log(const std::string &path)
    {
        if (path.empty()) return;
        fd_ = path == "-" ? STDOUT_FILENO : open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
        if (fd_ < 0) throw FileError(path, std::string("cannot be written to: ") + std::strerror(errno));
        owned_ = path != "-";
    }
    ~Log()
    {
        if (owned_) close(fd_);
    }
    Log(const Log &) = delete;
    Log &operator=(const Log &) = delete;
    void record(const Outcome &o) const
    {
        if (fd_ >= 0) write_report(fd_, outcome_json(o) + "\n");
    }

private:
    int fd_ = -1;
    bool owned_ = false;
};

// A failure that every further input would meet too.
bool disk_full(const Outcome &o)
{
    return o.status == BatchStatus::failed && o.reason.find(std::strerror(ENOSPC)) != std::string::npos;
}

// Waits for one worker to end and reports it; false when none was running.
// `full` is set once a worker met a full disk.
bool collect(std::vector<Worker> &running, std::vector<Outcome> &outcomes, Progress &progress, const Log &log,
             bool overwrite, bool &full)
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
            log.record(o);
            full = full || disk_full(o);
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

// Inputs found to be results are skipped, and so are those whose results
// exist; the rest are to run.
std::vector<size_t> inputs_to_run(std::vector<Outcome> &outcomes, const std::set<size_t> &results, bool overwrite)
{
    std::vector<size_t> todo;
    for (size_t i = 0; i < outcomes.size(); ++i) {
        struct stat existing;
        Outcome &o = outcomes[i];
        if (results.count(i)) {
            o.status = BatchStatus::skipped, o.result_input = true, o.reason = RESULT_INPUT;
        } else if (!overwrite && stat(o.output.c_str(), &existing) == 0) {
            o.status = BatchStatus::skipped;
            o.reason = quoted_name(o.output) + " exists (give --overwrite to replace it)";
        } else {
            todo.push_back(i);
        }
    }
    return todo;
}

// What a dry run prints: what would run, what would be skipped and why.
// Workers would find results among the inputs; here they are found at once.
int list_dry_run(std::vector<Outcome> &outcomes, const std::vector<size_t> &todo, bool reprocess)
{
    for (const size_t i : todo)
        if (!reprocess && is_result(outcomes[i].input))
            outcomes[i].status = BatchStatus::skipped, outcomes[i].result_input = true, outcomes[i].reason = RESULT_INPUT;
    size_t to_run = 0;
    for (const Outcome &o : outcomes) {
        if (o.status == BatchStatus::skipped)
            std::printf("skip %s: %s\n", quoted_name(o.input).c_str(), o.reason.c_str());
        else
            std::printf("run %s -> %s\n", quoted_name(o.input).c_str(), quoted_name(o.output).c_str()), ++to_run;
    }
    std::printf("dry run: %s to run, %zu to skip; nothing written\n", counted(to_run, "exposure").c_str(),
                outcomes.size() - to_run);
    return 0;
}

}  // namespace

int available_processors()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<int>(online) : 1;
}

std::vector<std::string> read_input_list(std::istream &in, char separator)
{
    std::vector<std::string> names;
    for (std::string line; std::getline(in, line, separator);) {
        if (separator == '\n' && !line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) names.push_back(line);
    }
    return names;
}

void keep_process_title_area(int argc, char **argv)
{
    if (argc < 1) return;
    title_area = argv[0];
    title_bytes = static_cast<size_t>(argv[argc - 1] + std::strlen(argv[argc - 1]) + 1 - argv[0]);
}

std::string with_suffix(const std::string &file_name, const std::string &suffix)
{
    const auto dot = file_name.rfind('.');
    if (dot == std::string::npos || dot == 0) return file_name + suffix;
    return file_name.substr(0, dot) + suffix + file_name.substr(dot);
}

namespace {

// "-" stands for standard output.
bool summary_file(const BatchRequest &request) { return !request.summary.empty() && request.summary != "-"; }

void publish_summary(const BatchRequest &request, const std::string &json)
{
    if (summary_file(request)) publish_file(request.summary, {json.begin(), json.end()}, true);
    else std::fwrite(json.data(), 1, json.size(), stdout);
}

}  // namespace

void record_refusal(const BatchRequest &request, const std::string &why, int exit_status)
{
    if (request.summary.empty() || request.dry_run) return;
    std::vector<Outcome> outcomes;
    for (const std::string &in : request.inputs) {
        outcomes.emplace_back();
        outcomes.back().input = in;
    }
    const std::string json = batch_json(outcomes, 0.0, exit_status, false, why);
    try {
        if (summary_file(request)) check_output_path(request.summary, true, request.inputs);
    } catch (const std::exception &) {
        return;  // not a summary's place (an input, a folder): left alone
    }
    try {
        publish_summary(request, json);
    } catch (const std::exception &) {
        struct stat old;
        if (lstat(request.summary.c_str(), &old) == 0 && S_ISREG(old.st_mode)) unlink(request.summary.c_str());
    }
}

namespace {

int run_planned(const BatchRequest &request)
{
    if (!request.out_dir.empty() && !request.dry_run) make_folder(request.out_dir);
    const std::vector<std::string> inputs = unique_inputs(request.inputs);
    refuse_input_folder(request, inputs);
    std::set<size_t> results;
    const std::vector<Task> tasks = plan_tasks(inputs, request, results);
    std::vector<Outcome> outcomes = outcomes_of(tasks);
    const std::vector<size_t> todo = inputs_to_run(outcomes, results, request.overwrite);
    if (request.dry_run) return list_dry_run(outcomes, todo, request.reprocess);
    check_output_folders(tasks);
    if (summary_file(request)) check_output_path(request.summary, true, inputs);
    if (!request.log.empty() && request.log != "-") check_output_path(request.log, true, inputs);  // appended to
    const Log log(request.log);
    const int jobs = request.jobs > 0 ? request.jobs : available_processors();

    Progress progress(tasks.size(), request.quiet);
    progress.start(todo.size(), jobs, request.inputs.size() - inputs.size());
    for (const Outcome &o : outcomes)
        if (o.status == BatchStatus::skipped) progress.report(o, {}), log.record(o);
    stop_signal = 0;
    catch_signals();
    tick_every_second(progress.on_terminal());
    std::vector<Worker> running;
    size_t next = 0;
    bool stopping = false, full = false;
    while ((next < todo.size() && !stop_signal && !full) || !running.empty()) {
        while (!stop_signal && !full && next < todo.size() && running.size() < static_cast<size_t>(jobs)) {
            running.push_back(start_worker(todo[next], tasks[todo[next]], request, jobs));
            ++next;
        }
        if (stop_signal && !stopping) {
            for (const Worker &w : running) kill(w.pid, SIGTERM);
            stopping = true;
        }
        progress.running(running.size());
        if (!collect(running, outcomes, progress, log, request.overwrite, full)) break;
    }
    tick_every_second(false);
    install_interrupt_cleanup();
    const bool interrupted = stop_signal != 0;
    progress.finish(outcomes, interrupted, full);
    bool any_failed = false;
    for (const Outcome &o : outcomes) any_failed = any_failed || o.status == BatchStatus::failed;
    const int exit_status = interrupted ? 128 + stop_signal : any_failed ? 1 : 0;
    if (!request.summary.empty()) publish_summary(request, batch_json(outcomes, progress.seconds(), exit_status, interrupted));
    return exit_status;
}

}  // namespace

int run_batch(const BatchRequest &request)
{
    return refusals_recorded(request, [&] { return run_planned(request); });
}

}  // namespace cli
