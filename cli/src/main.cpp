// cridcalc: runs the CRIDCALC step on exposures stored as FITS files, one
// or many at a time, simulates exposures, shows single pixels and whole
// results, and demonstrates the whole.
#include <CLI/CLI.hpp>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <tuple>

#include <sys/stat.h>

#include "batch.h"
#include "exposure.h"
#include "exposure_file.h"
#include "file_error.h"
#include "help_format.h"
#include "picture.h"
#include "pixel_report.h"
#include "quicklook.h"
#include "run_file.h"
#include "run_report.h"
#include "score.h"
#include "setting_options.h"
#include "simulate.h"
#include "cridcalc/version.h"
#include "usage_error.h"

namespace cli {
namespace {

// The keys serve twice: --units accepts just these words, and resolved() looks the word up with
// at(). The default "counts" in SimulateCommand has to stay a key, because a default isn't
// checked.
const std::map<std::string, Units> unit_names{{"counts", Units::counts}, {"rate", Units::rate}};

// A number within [low, high] (or above low when low_open), finite. The
// message states the range in ordinary numbers.
CLI::Validator number_within(double low, double high, bool low_open = false)
{
    const auto bound = [](double v) {
        char text[32];
        std::snprintf(text, sizeof text, "%g", v);
        return std::string(text);
    };
    // number_within(0, 1) gives "a number from 0 to 1", at_least(0) "a number of 0 or above" and
    // above(0) "a number above 0". The same text ends the error message and describes the
    // validator.
    std::string range = low_open ? "a number above " + bound(low) : "a number from " + bound(low);
    range = std::isinf(high) ? (low_open ? range : "a number of " + bound(low) + " or above") : range + " to " + bound(high);
    return CLI::Validator(
        [=](std::string &text) -> std::string {
            char *end = nullptr;
            const double v = std::strtod(text.c_str(), &end);
            // strtod stops at the first character it can't use, so "" fails on end and "3x" on
            // *end. "nan", "inf" and an overflowing "1e999" do convert, and isfinite refuses them,
            // also where high is infinite.
            const bool ok = end != text.c_str() && *end == 0 && std::isfinite(v) && (low_open ? v > low : v >= low) &&
                            v <= high;
            return ok ? std::string() : "'" + text + "' is not " + range;
        },
        range);
}

// Digits only: a seed of 0 to 2^64 - 1 (CLI11 refuses larger numbers), no sign.
CLI::Validator whole_number()
{
    return CLI::Validator(
        [](std::string &text) -> std::string {
            // "-1" and "+5" fail here on their sign, before CLI11 converts the text to the seed.
            const bool ok = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
            return ok ? std::string() : "'" + text + "' is not a whole number of 0 or above";
        },
        "a whole number of 0 or above");
}

CLI::Validator at_least(double low) { return number_within(low, INFINITY); }
CLI::Validator above(double low) { return number_within(low, INFINITY, true); }

// "-" would mean standard input or output to many tools; files are named.
void refuse_dash(const std::string &option, const std::string &path, const char *stream)
{
    if (path == "-")
        throw UsageError(option + ": '-' (standard " + stream + ") is not supported; give a file name");
}

// "CxR": columns and rows, in the order of NAXIS1 and NAXIS2, as FITS viewers
// name an image's size.
struct Size {
    int rows = PLANE_ROWS, cols = PLANE_COLS;
};

Size parse_size(const std::string &text, int largest)
{
    Size s;
    char x = 0, extra = 0;
    // A count of 3 means both numbers and the separator matched and nothing followed: "300x200"
    // gives 300 columns and 200 rows, "300" stops at 1 and "300x200k" reaches 4. The separator may
    // be either case of x.
    if (std::sscanf(text.c_str(), "%d%c%d%c", &s.cols, &x, &s.rows, &extra) != 3 || (x != 'x' && x != 'X') ||
        s.rows < 1 || s.cols < 1 || s.rows > largest || s.cols > largest)
        throw UsageError("--size: '" + text + "' is not COLUMNSxROWS with 1 to " + std::to_string(largest) +
                         " of each");
    return s;
}

// add_to ties the options to these members by reference, so the object must stay in place until
// CLI11 has parsed the command line; operator() then reads what was filled in. Two forms share it:
// one exposure, done by run_one(), and many, done by run_many() through a BatchRequest.
struct RunCommand {
    std::vector<std::string> files;
    std::string out_dir, suffix, from, from0, summary, log;
    int jobs = 0;  // 0: the usable processors
    int threads = 0;  // 0: the array interface's default
    bool overwrite = false, skip_existing = false, quiet = false, reprocess = false, dry_run = false,
         compress = false;
    SettingOptions overrides;
    // Each tests true once its option was given, which the value alone can't tell: an empty
    // --suffix differs from none, and an absent --jobs leaves jobs at 0.
    CLI::Option *out_dir_opt = nullptr, *suffix_opt = nullptr, *from_opt = nullptr, *from0_opt = nullptr,
                *jobs_opt = nullptr, *summary_opt = nullptr, *log_opt = nullptr, *threads_opt = nullptr;

    void add_to(CLI::App &app)
    {
        // The names form a list, so all are kept, against the TakeLast that main sets as the
        // default for options.
        app.add_option("FILES", files, "IN OUT: one exposure and its result file; or IN... with --out-dir or --suffix")
            ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
        out_dir_opt = app.add_option("--out-dir", out_dir,
                                     "folder for the results of many exposures, named as their inputs "
                                     "(created when missing)")
                          ->type_name("DIR");
        suffix_opt = app.add_option("--suffix", suffix,
                                    "results of many exposures beside their inputs (or in --out-dir), named with "
                                    "SUFFIX before the extension: exp.fits, exp_cal.fits with _cal")
                         ->type_name("SUFFIX");
        from_opt = app.add_option("--from", from, "read input names from FILE, one a line ('-': standard input)")
                       ->type_name("FILE");
        from0_opt = app.add_option("--from0", from0,
                                   "read input names from FILE, separated by NUL bytes, as find -print0 writes "
                                   "them ('-': standard input)")
                        ->type_name("FILE");
        // default_str only changes the help text: jobs stays 0 when the option is absent. The
        // range check sees given values, so 0 can't be typed and remains the mark for "not given".
        jobs_opt = app.add_option("--jobs", jobs, "worker processes at once, for many exposures")
                       ->type_name("N")
                       ->check(CLI::Range(1, 4096))
                       ->default_str("the usable processors, divided by --threads");
        threads_opt = app.add_option("--threads", threads,
                                     "threads fitting each exposure; --jobs x --threads stays within the usable "
                                     "processors")
                          ->type_name("N")
                          ->check(CLI::Range(1, 1024))
                          ->default_str("the usable processors for one exposure, 1 per job for many");
        summary_opt = app.add_option("--summary", summary,
                                     "write the outcome of many exposures to FILE as JSON when the batch ends, "
                                     "refused or not ('-': standard output)")
                          ->type_name("FILE");
        log_opt = app.add_option("--log", log,
                                 "append a JSON line to FILE for each exposure of many as it ends ('-': standard "
                                 "output)")
                      ->type_name("FILE");
        auto *overwrite_opt =
            app.add_flag("--overwrite", overwrite, "replace existing result files (a batch skips them otherwise)");
        app.add_flag("--skip-existing", skip_existing,
                     "leave an existing result file as it is and say so (what a batch does without --overwrite)")
            ->excludes(overwrite_opt);
        app.add_flag("--dry-run,-n", dry_run, "list what would run and what would be skipped; write nothing");
        app.add_flag("--compress", compress,
                     "write the result planes and the reads' DQ tile-compressed, losslessly (GZIP_2 for floats, "
                     "RICE_1 for integers); planes copied from the input stay as they were");
        app.add_flag("--quiet,-q", quiet, "print only errors and warnings");
        app.add_flag("--reprocess", reprocess,
                     "accept result files (a batch skips them otherwise): drop their results and fit their reads "
                     "as they were before the step (its spike and jump marks cleared from DQ)");
        overrides.add_to(app);
    }
    int operator()() const
    {
        for (const std::string &f : files) refuse_dash("run", f, "input or output");
        // The presence of either option, not the number of names, selects a batch: "run a.fits
        // b.fits" writes b.fits, while adding --suffix _cal makes both of them inputs.
        if (*out_dir_opt || *suffix_opt) return run_many();
        // These would have no effect on a single exposure, so they are refused instead of being
        // ignored. --threads isn't among them because run_one() passes it on.
        for (const CLI::Option *many_only : {from_opt, from0_opt, jobs_opt, summary_opt, log_opt})
            if (*many_only)
                throw UsageError(many_only->get_name() +
                                 ": for many exposures; give --out-dir DIR or --suffix SUFFIX for their results");
        if (files.size() != 2)
            throw UsageError("run: give IN OUT for one exposure, or IN... with --out-dir DIR or --suffix SUFFIX "
                             "for many (got " + counted(static_cast<int64_t>(files.size()), "file") + ")");
        return run_one();
    }

private:
    int run_many() const
    {
        BatchRequest request = batch_request();
        // The checks sit inside the callback so that a usage error or an unreadable list passes
        // through refusals_recorded, which is given the request with its --summary path.
        refusals_recorded(request, [&] {
            // Tested only when the option was given, since an empty suffix is also the default
            // beside --out-dir. A slash would turn the name ending into a folder path.
            if (*suffix_opt && (suffix.empty() || suffix.find('/') != std::string::npos))
                throw UsageError("--suffix: '" + suffix + "' is not a file name ending: give one without '/', not "
                                 "empty");
            // Both lists may be given; their names follow those on the command line, --from before
            // --from0.
            for (const auto &[option, list, separator] :
                 {std::make_tuple(from_opt, &from, '\n'), std::make_tuple(from0_opt, &from0, '\0')})
                if (*option) {
                    const std::vector<std::string> listed = listed_inputs(*list, separator);
                    request.inputs.insert(request.inputs.end(), listed.begin(), listed.end());
                }
            if (request.inputs.empty()) throw UsageError("run: no input files given");
        });
        return run_batch(request);
    }
    // Jobs times threads within the processors: --threads alone makes fewer
    // jobs, --jobs caps the threads.
    BatchRequest batch_request() const
    {
        // Filled by position, so the order must match BatchRequest's fields. The 1 is threads per
        // job, which stands unless --threads was given.
        BatchRequest request{files, out_dir, suffix, summary, log, jobs, 1, overwrite, quiet,
                             reprocess, dry_run, compress, overrides.given()};
        if (!*threads_opt) return request;
        const int processors = available_processors();
        // With 16 processors, --jobs 4 --threads 8 gives min(8, 16 / 4) = 4 threads, and --threads
        // 4 alone gives 16 / 4 = 4 jobs. More jobs than processors make the quotient 0, which max
        // raises to 1. The options' range checks keep each divisor at 1 or above.
        if (*jobs_opt)
            request.threads = std::max(1, std::min(threads, processors / jobs));
        else
            request.jobs = std::max(1, processors / threads), request.threads = threads;
        if (request.threads < threads && !quiet)
            std::fprintf(stderr, "cridcalc: --threads %d lowered to %d: --jobs %d x --threads stays within the %d "
                                 "usable processors\n",
                         threads, request.threads, jobs, processors);
        return request;
    }
    static std::vector<std::string> listed_inputs(const std::string &from, char separator)
    {
        if (from == "-") return read_input_list(std::cin, separator);
        std::ifstream list(from, std::ios::binary);
        if (!list) throw FileError(from, std::string("cannot be read: ") + std::strerror(errno));
        return read_input_list(list, separator);
    }
    int run_one() const
    {
        RunRequest request;
        request.in = files[0], request.out = files[1], request.overwrite = overwrite, request.reprocess = reprocess;
        request.threads = threads, request.compress = compress;
        struct stat existing;
        // True only where the file is in the way: with --overwrite it is false without a look at
        // the disk, so a dry run then says "run".
        const bool exists = !overwrite && stat(request.out.c_str(), &existing) == 0;
        const std::string in = quoted_name(request.in), out = quoted_name(request.out);
        // Comes before the skip so that the plan is printed for an existing file too, also under
        // --quiet. All three lines end with status 0, as nothing was tried.
        if (dry_run) {
            if (!exists) std::printf("run %s -> %s\n", in.c_str(), out.c_str());
            else if (skip_existing) std::printf("skip %s: %s exists\n", in.c_str(), out.c_str());
            else std::printf("refuse %s: %s exists (give --overwrite or --skip-existing)\n", in.c_str(), out.c_str());
            return 0;
        }
        if (skip_existing && exists) {
            if (!quiet) std::fprintf(stderr, "cridcalc: %s: skipped, it exists\n", out.c_str());
            return 0;
        }
        request.overrides = overrides.given();
        // The callback carries its own copy of quiet and so doesn't depend on this object.
        // Warnings pass even under --quiet.
        const bool quiet_now = quiet;
        request.messages = [quiet_now](const char *text, bool warning) {
            if (quiet_now && !warning) return;
            // Adds the newline only where the text lacks one. The length test comes first because
            // an empty text has no last character.
            const size_t len = std::strlen(text);
            std::fputs(text, stderr);
            if (len == 0 || text[len - 1] != '\n') std::fputc('\n', stderr);
        };
        // Asked for only when --threads was not given, since the default then applies. Like the
        // settings warning below, it is printed under --quiet too.
        const std::string environment = request.threads == 0 ? threads_warning() : "";
        if (!environment.empty()) std::fprintf(stderr, "cridcalc: warning: %s\n", environment.c_str());
        const RunSummary summary = run_exposure_file(request);
        const std::string warning = settings_warning(summary);
        if (!warning.empty())
            std::fprintf(stderr, "cridcalc: %s: warning: %s\n", quoted_name(request.in).c_str(), warning.c_str());
        if (!quiet)
            std::fprintf(stderr, "cridcalc: %s: %s\n", quoted_name(request.out).c_str(), summary_line(summary).c_str());
        return 0;
    }
};

// Serves two commands: simulate, through operator(), and demo, which takes the options without OUT
// and calls resolved() alone. resolved() has to run after parsing, as it turns the texts of --size
// and --units into fields of the Simulation.
struct SimulateCommand {
    std::string out, size = "256x256", units = "counts";
    bool overwrite = false;
    Simulation sim;
    int largest_side = 4096;  // simulate streams its file; the demo holds its exposure in memory

    void add_to(CLI::App &app, bool with_output)
    {
        // Set before the options are added, because the help of --size quotes it; parse_size later
        // applies it to columns and rows alike.
        largest_side = with_output ? 4096 : PLANE_ROWS;
        if (with_output) {
            app.add_option("OUT", out, "exposure file to write")->required();
            app.add_flag("--overwrite", overwrite, "replace an existing file");
        }
        // capture_default_str records the value the member holds at this moment, so a different
        // default must be assigned before add_to runs.
        app.add_option("--reads", sim.reads, "number of reads, the zeroth read included")
            ->type_name("N")
            ->check(CLI::Range(2, 1000))->capture_default_str();
        app.add_option("--size", size, "columns x rows (NAXIS1 x NAXIS2, as FITS viewers name them), at most " +
                                           std::to_string(largest_side) + "x" + std::to_string(largest_side))
            ->type_name("COLUMNSxROWS")
            ->capture_default_str();
        app.add_option("--seed", sim.seed, "seed of the random numbers")
            ->type_name("N")->check(whole_number())->capture_default_str();
        app.add_option("--units", units, "units of the stored SCI and ERR: counts or rate")
            ->type_name("UNITS")
            ->check(CLI::IsMember(unit_names))->capture_default_str();
        app.add_option("--jump-fraction", sim.jump_fraction, "fraction of pixels with one cosmic-ray jump")
            ->type_name("FRACTION")
            ->check(number_within(0, 1))->capture_default_str();
        app.add_option("--spike-fraction", sim.spike_fraction, "fraction of pixels with one single-sample spike")
            ->type_name("FRACTION")
            ->check(number_within(0, 1))->capture_default_str();
        app.add_option("--flag-fraction", sim.flag_fraction, "fraction of samples flagged beforehand (dq 0x0004)")
            ->type_name("FRACTION")
            ->check(number_within(0, 1))->capture_default_str();
        app.add_option("--read-noise", sim.read_noise, "read noise, counts")
            ->type_name("COUNTS")
            ->check(above(0))->capture_default_str();
        app.add_option("--read-interval", sim.read_interval, "seconds between reads")
            ->type_name("SECONDS")
            ->check(above(0))->capture_default_str();
        app.add_option("--rate-min", sim.rate_min, "lowest true rate, counts/s")
            ->type_name("RATE")
            ->check(at_least(0))->capture_default_str();
        app.add_option("--rate-max", sim.rate_max, "highest true rate, counts/s")
            ->type_name("RATE")
            ->check(at_least(0))->capture_default_str();
        app.add_option("--threshold", sim.threshold, "threshold written to the header; 0 stands for the default, 4")
            ->type_name("SIGMA")
            ->check(library_allows("reject_threshold"))->capture_default_str();
    }
    Simulation resolved() const
    {
        Simulation s = sim;
        const Size sz = parse_size(size, largest_side);
        s.rows = sz.rows, s.cols = sz.cols;
        s.units = unit_names.at(units);
        // A validator sees one option at a time, so the relation of the two rates can be tested
        // only after parsing. Equal rates pass.
        if (s.rate_max < s.rate_min) throw UsageError("--rate-max: below --rate-min");
        return s;
    }
    int operator()() const
    {
        const Simulation s = resolved();
        refuse_dash("simulate", out, "output");
        check_output_path(out, overwrite, {});
        write_simulation(s, out, overwrite);
        return 0;
    }
};

struct InspectCommand {
    std::string file, pixel, xy, plot;
    bool overwrite = false;

    void add_to(CLI::App &app)
    {
        app.add_option("FILE", file, "exposure or result file")->required();
        auto *pixel_opt = app.add_option("--pixel", pixel, "the pixel by row and column, from 0")->type_name("ROW,COLUMN");
        auto *xy_opt = app.add_option("--xy", xy, "the pixel as ds9 shows it: X the column, Y the row, from 1")
                           ->type_name("X,Y");
        // Giving both is refused while parsing, so the comparison in operator() is left to catch
        // neither being given.
        pixel_opt->excludes(xy_opt);
        app.add_option("--plot", plot, "write a PNG picture of the ramp to FILE")->type_name("FILE");
        app.add_flag("--overwrite", overwrite, "replace an existing picture");
    }
    int operator()() const
    {
        refuse_dash("inspect", file, "input");
        if (pixel.empty() == xy.empty()) throw UsageError("inspect: give the pixel as --pixel ROW,COLUMN or --xy X,Y");
        PixelName at{0, 0, pixel.empty()};
        if (!at.as_xy) read_pair("--pixel", pixel, "ROW,COLUMN", at.row, at.col);
        else {
            int x = 0, y = 0;
            read_pair("--xy", xy, "X,Y", x, y);
            // X,Y counts from 1 with the column first: --xy 10,3 becomes row 2, column 9.
            at.row = y - 1, at.col = x - 1;
        }
        // The picture's path is checked before the exposure is read, so a bad name fails before
        // anything is printed. Passing file as an input stops the plot from replacing the
        // exposure, even with --overwrite.
        if (!plot.empty()) {
            refuse_dash("--plot", plot, "output");
            check_png_name("--plot", plot);
            check_output_path(plot, overwrite, {file});
        }
        const PixelView view = view_pixel(file, at);
        print_pixel(view);
        if (!plot.empty()) plot_pixel(view, plot, overwrite);
        return 0;
    }

private:
    static void read_pair(const char *option, const std::string &text, const char *form, int &a, int &b)
    {
        char comma = 0, extra = 0;
        // "3,7" matches three items. "3,7x" matches four and "3 7" has a blank where the comma
        // belongs, so both are refused; "3, 7" passes because %d skips blanks.
        if (std::sscanf(text.c_str(), "%d%c%d%c", &a, &comma, &b, &extra) != 3 || comma != ',')
            throw UsageError(std::string(option) + ": '" + text + "' is not " + form);
    }
};

struct QuicklookCommand {
    std::string result, png;
    bool overwrite = false;

    void add_to(CLI::App &app)
    {
        app.add_option("RESULT", result, "result file of cridcalc run")->required();
        app.add_option("-o,--output", png, "PNG picture to write")->type_name("FILE")->required();
        app.add_flag("--overwrite", overwrite, "replace an existing picture");
    }
    int operator()() const
    {
        refuse_dash("quicklook", result, "input");
        refuse_dash("--output", png, "output");
        check_png_name("--output", png);
        // Naming the result as an input keeps the picture from overwriting it, whatever
        // --overwrite says. The checks run before write_quicklook is called.
        check_output_path(png, overwrite, {result});
        write_quicklook(result, png, overwrite);
        return 0;
    }
};

// Takes the same path through files as simulate followed by run, then scores the result against
// the truth stored with the exposure. The return value is the process status: 0 with the scores
// within their bounds, 1 outside.
struct DemoCommand {
    SimulateCommand simulation;
    bool keep = false;

    int operator()() const
    {
        const Simulation sim = simulation.resolved();
        std::string folder = (std::filesystem::temp_directory_path() / "cridcalc-demo-XXXXXX").string();
        // mkdtemp replaces the X's within the string, which is why it gets writable data; from
        // here on folder holds the real name.
        if (!mkdtemp(folder.data())) throw std::runtime_error("cannot create a temporary folder in " + folder);
        const std::string exposure_path = folder + "/exposure.fits", result_path = folder + "/result.fits";

        std::printf("cridcalc demo: %d x %d pixels (columns x rows), %d reads %g s apart, read noise %g counts, "
                    "rates %g to %g counts/s, seed %llu\n",
                    sim.cols, sim.rows, sim.reads, sim.read_interval, sim.read_noise, sim.rate_min, sim.rate_max,
                    static_cast<unsigned long long>(sim.seed));
        write_simulation(sim, exposure_path, false);
        // Read before the step runs, to have the untouched reads and the truth for score_run; the
        // result file is read separately afterwards.
        const ExposureFile before = read_exposure_file(exposure_path);
        RunRequest request;
        request.in = exposure_path, request.out = result_path, request.messages = print_message;
        const RunSummary run = run_exposure_file(request);
        ExposureFile file = read_exposure_file(result_path);
        const RunOutcome outcome{0, run.threshold_used, run.step_performed, run.step_seconds, *file.results};

        std::printf("step: %.3f s for %d pixels of %d reads (threshold %g sigma)\n", outcome.seconds,
                    sim.rows * sim.cols, sim.reads, outcome.threshold_used);
        const Score score = score_run(sim, before.exposure, file.exposure, outcome, *before.truth);
        print_score(score, stdout);
        std::printf("scores %s\n", score.within_bounds() ? "within their bounds" : "OUTSIDE their bounds");
        if (keep) std::printf("files kept: %s, %s\n", exposure_path.c_str(), result_path.c_str());
        else std::filesystem::remove_all(folder);
        return score.within_bounds() ? 0 : 1;
    }
};

// The tool's name and version, and its licence.
const char *version_text()
{
    return "cridcalc " CRIDCALC_VERSION "\n"
           "Copyright the libcridcalc developers. Licence: BSD-3-Clause, in /usr/share/doc/cridcalc/copyright\n"
           "where the Debian package is installed, and in the file LICENSE of the source.";
}

// These names must match the add_subcommand calls in main: a command missing here is refused
// before CLI11 sees it. The message below repeats the list by hand.
const char *const subcommands[] = {"run", "simulate", "inspect", "quicklook", "demo"};

// CLI11 takes an unknown word for a stray argument; name it as a command.
void refuse_unknown_subcommand(int argc, char **argv)
{
    // Options such as --help are left to CLI11, and so is an empty command line, which
    // require_subcommand refuses. An empty first word counts as unknown.
    if (argc < 2 || argv[1][0] == '-') return;
    for (const char *name : subcommands)
        if (std::strcmp(argv[1], name) == 0) return;
    throw UsageError(std::string("unknown command '") + argv[1] + "' (commands: run, simulate, inspect, quicklook, demo)");
}

}  // namespace
}  // namespace cli

// Declares the commands, parses, then runs the one chosen and turns its return value or exception
// into the exit status. The command objects live here because CLI11 writes into their members
// during parse.
int main(int argc, char **argv)
{
    using namespace cli;
    CLI::App app{"Runs the CRIDCALC ramp-fitting step on exposures stored as FITS files.\n"
                 "Exit status: 0 done, 1 a bad file (or a failed exposure of a batch), 2 a bad command line."};
    auto formatter = std::make_shared<HelpFormatter>();
    formatter->column_width(38);  // the longest names, "--zread-switch, --no-zread-switch", on their line
    app.formatter(formatter);
    // Exactly one command must be given, which is why the dispatch can end in demo without testing
    // for it.
    app.require_subcommand(1);
    // An option given twice takes its last value, as GNU tools do.
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app.set_version_flag("--version", version_text());

    RunCommand run;
    // A subcommand copies the formatter and option defaults from app when it is added, so both
    // have to be set above.
    auto *run_app = app.add_subcommand("run", "fit every pixel of exposure files and write the results");
    run.add_to(*run_app);

    SimulateCommand simulate;
    auto *sim_app = app.add_subcommand("simulate", "write a synthetic exposure file with its truth");
    simulate.add_to(*sim_app, true);

    InspectCommand inspect;
    auto *inspect_app = app.add_subcommand("inspect", "print one pixel's ramp and fit; optionally plot them");
    inspect.add_to(*inspect_app);

    QuicklookCommand quicklook;
    auto *quicklook_app =
        app.add_subcommand("quicklook", "picture a result file: the slope, and the pixels with rejections");
    quicklook.add_to(*quicklook_app);

    DemoCommand demo;
    // Has to precede add_to, whose help records the seed as the default.
    demo.simulation.sim.seed = 1;
    auto *demo_app = app.add_subcommand("demo", "simulate a full exposure, run the step and score it");
    demo.simulation.add_to(*demo_app, false);
    demo_app->add_flag("--keep", demo.keep, "keep the temporary files and print where they are");

    keep_process_title_area(argc, argv);
    // Installed before any command can write, so that an interrupt removes a named temporary file.
    install_interrupt_cleanup();
    try {
        // Runs before parse to get its message in first, and inside the try so that its UsageError
        // gives status 2.
        refuse_unknown_subcommand(argc, argv);
        app.parse(argc, argv);
        if (*run_app) return run();
        if (*sim_app) return simulate();
        if (*inspect_app) return inspect();
        if (*quicklook_app) return quicklook();
        return demo();
    } catch (const CLI::CallForHelp &e) {
        // The help and version requests derive from ParseError, so their handlers must stand
        // before its handler. exit() prints the text and returns 0.
        return app.exit(e);
    } catch (const CLI::CallForAllHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        // Printed here and not through app.exit, which would return CLI11's own codes in place of
        // 2.
        std::fprintf(stderr, "cridcalc: %s (see cridcalc --help)\n", e.what());
        return 2;
    } catch (const UsageError &e) {
        std::fprintf(stderr, "cridcalc: %s (see cridcalc --help)\n", e.what());
        return 2;
    } catch (const std::bad_alloc &) {
        std::fprintf(stderr, "cridcalc: out of memory\n");
    } catch (const std::exception &e) {
        std::fprintf(stderr, "cridcalc: %s\n", e.what());
    }
    return 1;
}
