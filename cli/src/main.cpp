// cridcalc: runs the CRIDCALC step on exposures stored as FITS files,
// simulates exposures, shows single pixels, and demonstrates the whole.
#include <CLI/CLI.hpp>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>

#include "exposure.h"
#include "fits_file.h"
#include "pixel_report.h"
#include "output_file.h"
#include "run_file.h"
#include "score.h"
#include "simulate.h"
#include "cridcalc/version.h"

// The library hands every message to its host's IDL_Message; as the host,
// the tool prints them to standard error, keeping standard output for its
// own results.
extern "C" __attribute__((visibility("default"))) void IDL_Message(int /*code*/, int action, ...)
{
    va_list args;
    va_start(args, action);
    const char *text = va_arg(args, const char *);
    va_end(args);
    if (!text || !cli::library_messages_shown) return;
    const size_t len = std::strlen(text);
    std::fputs(text, stderr);
    if (len == 0 || text[len - 1] != '\n') std::fputc('\n', stderr);
}

namespace cli {
namespace {

const std::map<std::string, Units> unit_names{{"counts", Units::counts}, {"rate", Units::rate}};
const std::map<std::string, Readout> readout_names{{"multi", Readout::multi}, {"single", Readout::single}};

// "RxC" as rows and columns.
struct Size {
    int rows = PLANE_ROWS, cols = PLANE_COLS;
};

Size parse_size(const std::string &text)
{
    Size s;
    char x = 0, extra = 0;
    if (std::sscanf(text.c_str(), "%d%c%d%c", &s.rows, &x, &s.cols, &extra) != 3 || (x != 'x' && x != 'X') ||
        s.rows < 1 || s.cols < 1 || s.rows > PLANE_ROWS || s.cols > PLANE_COLS)
        throw CLI::ValidationError("--size", "'" + text + "' is not ROWSxCOLS with 1 to 256 of each");
    return s;
}

void write_exposure(const std::string &path, const SimulatedExposure &sim, bool overwrite)
{
    publish_file(path, exposure_file_bytes(sim.exposure, &sim.truth), overwrite);
}

// Settings given on the command line, each overriding the file's.
struct Overrides {
    std::string readout, units;
    float threshold = 0;
    int reject_first = 0;
    bool zread_switch = false;
    double zread_time = 0;
    CLI::Option *readout_opt, *units_opt, *threshold_opt, *reject_first_opt, *zread_opt, *zread_time_opt;

    void add_to(CLI::App &app)
    {
        readout_opt = app.add_option("--mode", readout, "readout mode: multi (processed) or single (skipped)")
                          ->transform(CLI::IsMember(readout_names));
        units_opt = app.add_option("--units", units, "data units of SCI and ERR: counts or rate")
                        ->transform(CLI::IsMember(unit_names));
        threshold_opt = app.add_option("--threshold", threshold, "rejection threshold in sigma (0: the default, 4)")
                            ->check(CLI::NonNegativeNumber);
        reject_first_opt = app.add_option("--reject-first", reject_first,
                                          "reject this many samples after the zeroth read in every pixel")
                               ->check(CLI::Range(0, 32767));
        zread_opt = app.add_option("--zread-switch", zread_switch,
                                   "zeroth-read substitution for pixels whose first read is flagged (true/false)");
        zread_time_opt = app.add_option("--zread-time", zread_time, "time given to substituted pixels, s");
    }
    SettingOverrides given() const
    {
        SettingOverrides o;
        if (*readout_opt) o.readout = readout_names.at(readout);
        if (*units_opt) o.units = unit_names.at(units);
        if (*threshold_opt) o.threshold = threshold;
        if (*reject_first_opt) o.reject_first = reject_first;
        if (*zread_opt) o.zread_switch = zread_switch;
        if (*zread_time_opt) o.zread_time = zread_time;
        return o;
    }
};

struct RunCommand {
    std::string in, out;
    bool overwrite = false;
    Overrides overrides;

    int operator()() const
    {
        RunRequest request;
        request.in = in, request.out = out, request.overwrite = overwrite;
        request.overrides = overrides.given();
        request.messages = [](const char *, bool) {};
        run_exposure_file(request);
        return 0;
    }
};

struct SimulateCommand {
    std::string out, size = "256x256", units = "counts";
    bool overwrite = false;
    Simulation sim;

    void add_to(CLI::App &app, bool with_output)
    {
        if (with_output) {
            app.add_option("OUT", out, "exposure file to write")->required();
            app.add_flag("--overwrite", overwrite, "replace an existing file");
        }
        app.add_option("--reads", sim.reads, "number of reads, the zeroth read included")
            ->check(CLI::Range(2, 1000))->capture_default_str();
        app.add_option("--size", size, "rows x columns, at most 256x256")->capture_default_str();
        app.add_option("--seed", sim.seed, "seed of the random numbers")->capture_default_str();
        app.add_option("--units", units, "units of the stored SCI and ERR: counts or rate")
            ->check(CLI::IsMember(unit_names))->capture_default_str();
        app.add_option("--jump-fraction", sim.jump_fraction, "fraction of pixels with one cosmic-ray jump")
            ->check(CLI::Range(0.0, 1.0))->capture_default_str();
        app.add_option("--spike-fraction", sim.spike_fraction, "fraction of pixels with one single-sample spike")
            ->check(CLI::Range(0.0, 1.0))->capture_default_str();
        app.add_option("--flag-fraction", sim.flag_fraction, "fraction of samples flagged beforehand (dq 0x0004)")
            ->check(CLI::Range(0.0, 1.0))->capture_default_str();
        app.add_option("--read-noise", sim.read_noise, "read noise, counts")
            ->check(CLI::PositiveNumber)->capture_default_str();
        app.add_option("--read-interval", sim.read_interval, "seconds between reads")
            ->check(CLI::PositiveNumber)->capture_default_str();
        app.add_option("--rate-min", sim.rate_min, "lowest true rate, counts/s")
            ->check(CLI::NonNegativeNumber)->capture_default_str();
        app.add_option("--rate-max", sim.rate_max, "highest true rate, counts/s")
            ->check(CLI::NonNegativeNumber)->capture_default_str();
        app.add_option("--threshold", sim.threshold, "threshold written to the header (0: the default, 4)")
            ->check(CLI::NonNegativeNumber)->capture_default_str();
    }
    Simulation resolved() const
    {
        Simulation s = sim;
        const Size sz = parse_size(size);
        s.rows = sz.rows, s.cols = sz.cols;
        s.units = unit_names.at(units);
        if (s.rate_max < s.rate_min) throw CLI::ValidationError("--rate-max", "below --rate-min");
        return s;
    }
    int operator()() const
    {
        const Simulation s = resolved();
        check_output_path(out, overwrite, {});
        write_exposure(out, simulate(s), overwrite);
        return 0;
    }
};

struct InspectCommand {
    std::string file, pixel, plot;
    bool overwrite = false;

    int operator()() const
    {
        int row = 0, col = 0;
        char comma = 0, extra = 0;
        if (std::sscanf(pixel.c_str(), "%d%c%d%c", &row, &comma, &col, &extra) != 3 || comma != ',')
            throw CLI::ValidationError("--pixel", "'" + pixel + "' is not ROW,COLUMN");
        if (!plot.empty()) check_output_path(plot, overwrite, {file});
        const PixelView view = view_pixel(read_exposure_file(file), file, row, col);
        print_pixel(view);
        if (!plot.empty()) plot_pixel(view, plot, overwrite);
        return 0;
    }
};

struct DemoCommand {
    SimulateCommand simulation;
    bool keep = false;

    int operator()() const
    {
        const Simulation sim = simulation.resolved();
        std::string folder = (std::filesystem::temp_directory_path() / "cridcalc-demo-XXXXXX").string();
        if (!mkdtemp(folder.data())) throw std::runtime_error("cannot create a temporary folder in " + folder);
        const std::string exposure_path = folder + "/exposure.fits", result_path = folder + "/result.fits";

        std::printf("cridcalc demo: %d x %d pixels, %d reads %g s apart, read noise %g counts, rates %g to %g "
                    "counts/s, seed %llu\n",
                    sim.rows, sim.cols, sim.reads, sim.read_interval, sim.read_noise, sim.rate_min, sim.rate_max,
                    static_cast<unsigned long long>(sim.seed));
        write_exposure(exposure_path, simulate(sim), false);
        ExposureFile file = read_exposure_file(exposure_path);
        const Exposure before = file.exposure;
        const RunOutcome outcome = run_step(file.exposure);
        publish_file(result_path, result_file_bytes(file.exposure, outcome), false);

        std::printf("step: %.3f s for %d pixels of %d reads (threshold %g sigma)\n", outcome.seconds,
                    sim.rows * sim.cols, sim.reads, outcome.threshold_used);
        const Score score = score_run(sim, before, file.exposure, outcome, *file.truth);
        print_score(score, stdout);
        std::printf("scores %s\n", score.within_bounds() ? "within their bounds" : "OUTSIDE their bounds");
        if (keep) std::printf("files kept: %s, %s\n", exposure_path.c_str(), result_path.c_str());
        else std::filesystem::remove_all(folder);
        return score.within_bounds() ? 0 : 1;
    }
};

}  // namespace
}  // namespace cli

int main(int argc, char **argv)
{
    using namespace cli;
    CLI::App app{"Runs the CRIDCALC ramp-fitting step on exposures stored as FITS files."};
    app.set_version_flag("--version", "cridcalc " CRIDCALC_VERSION);
    app.require_subcommand(1);

    RunCommand run;
    auto *run_app = app.add_subcommand("run", "fit every pixel of an exposure file and write the results");
    run_app->add_option("IN", run.in, "exposure file to read (never modified)")->required();
    run_app->add_option("OUT", run.out, "result file to write")->required();
    run_app->add_flag("--overwrite", run.overwrite, "replace an existing result file");
    run.overrides.add_to(*run_app);

    SimulateCommand simulate;
    auto *sim_app = app.add_subcommand("simulate", "write a synthetic exposure file with its truth");
    simulate.add_to(*sim_app, true);

    InspectCommand inspect;
    auto *inspect_app = app.add_subcommand("inspect", "print one pixel's ramp and fit; optionally plot them");
    inspect_app->add_option("FILE", inspect.file, "exposure or result file")->required();
    inspect_app->add_option("--pixel", inspect.pixel, "ROW,COLUMN, from 0")->required();
    inspect_app->add_option("--plot", inspect.plot, "write a PNG picture of the ramp here");
    inspect_app->add_flag("--overwrite", inspect.overwrite, "replace an existing picture");

    DemoCommand demo;
    demo.simulation.sim.seed = 1;
    auto *demo_app = app.add_subcommand("demo", "simulate a full exposure, run the step and score it");
    demo.simulation.add_to(*demo_app, false);
    demo_app->add_flag("--keep", demo.keep, "keep the temporary files and print where they are");

    install_interrupt_cleanup();
    try {
        app.parse(argc, argv);
        if (*run_app) return run();
        if (*sim_app) return simulate();
        if (*inspect_app) return inspect();
        return demo();
    } catch (const CLI::ParseError &e) {
        return app.exit(e);
    } catch (const std::bad_alloc &) {
        std::fprintf(stderr, "cridcalc: out of memory\n");
    } catch (const std::exception &e) {
        std::fprintf(stderr, "cridcalc: %s\n", e.what());
    }
    return 1;
}
