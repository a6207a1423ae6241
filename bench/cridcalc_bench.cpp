// Times do_cridcalc on whole synthetic exposures beside two yardsticks run
// on the same records in the same process: a plain read that sums every
// sci, err, dq and time value the library reads, and the straightforward
// driver that fits pixel after pixel, column by column. Before every timed
// call the stack's dq planes get back their original words (the step adds
// flags to them), so every call sees the same input; the restore is not
// timed. After the runs a table gives each figure as ratios to the
// yardsticks, which machines shared with other work keep far steadier than
// times. Each figure is the fastest of several repetitions: other work on
// the machine only ever slows a run down.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cridcalc/cridcalc.h"
#include "reference_driver.h"
#include "scenarios.h"
#include "synthetic_exposure.h"

// The library reports its settings through the host; the benchmark is a
// host that discards them.
extern "C" void IDL_Message(int, int, ...) {}

namespace {

class Exposure {
public:
    explicit Exposure(const ExposurePlan &plan)
        : plan_(plan),
          info_(sizeof(ExposureInfo)),
          stack_(group_stack_size(plan.samples)),
          out_(sizeof(ImageGroup))
    {
        fill_exposure(plan, info(), stack());
        for (int g = 0; g < plan.samples; ++g) {
            const auto &dq = stack_group(stack(), g)->dq;
            stored_dq_.emplace_back(&dq[0][0], &dq[0][0] + PLANE_ROWS * PLANE_COLS);
        }
    }

    ExposureInfo &info() { return *reinterpret_cast<ExposureInfo *>(info_.data()); }
    GroupStack *stack() { return reinterpret_cast<GroupStack *>(stack_.data()); }
    ImageGroup *out() { return reinterpret_cast<ImageGroup *>(out_.data()); }
    int pixels() const { return plan_.rows * plan_.cols; }

    void restore_input()
    {
        for (int g = 0; g < plan_.samples; ++g)
            std::memcpy(&stack_group(stack(), g)->dq[0][0], stored_dq_[g].data(),
                        stored_dq_[g].size() * sizeof(int16_t));
    }

    // Sums every value the step reads, plane by plane in memory order, eight
    // at a time: as fast as the values can be brought in.
    float plain_read()
    {
        typedef float Floats __attribute__((vector_size(32)));
        typedef int32_t Ints __attribute__((vector_size(32)));
        typedef int16_t Words __attribute__((vector_size(16)));
        Floats sum = {};
        Ints words = {};
        for (int g = 0; g < plan_.samples; ++g) {
            const ImageGroup *group = stack_group(stack(), g);
            for (int r = 0; r < plan_.rows; ++r) {
                for (int c = 0; c + 8 <= plan_.cols; c += 8) {
                    Floats sci, err, time;
                    Words dq;
                    std::memcpy(&sci, &group->sci[r][c], sizeof sci);
                    std::memcpy(&err, &group->err[r][c], sizeof err);
                    std::memcpy(&time, &group->time[r][c], sizeof time);
                    std::memcpy(&dq, &group->dq[r][c], sizeof dq);
                    sum += sci + err + time;
                    words += __builtin_convertvector(dq, Ints);
                }
            }
        }
        float total = 0.0f;
        for (int l = 0; l < 8; ++l) total += sum[l] + static_cast<float>(words[l]);
        return total;
    }

private:
    ExposurePlan plan_;
    std::vector<unsigned char> info_, stack_, out_;
    std::vector<std::vector<int16_t>> stored_dq_;
};

enum class Variant { library, plain_read, straightforward };
constexpr const char *kVariantNames[] = {"library", "plain read", "straightforward"};

// Exposures are built when a benchmark that uses one first runs, so that a
// filtered run builds only what it times.
class LazyExposure {
public:
    explicit LazyExposure(const ExposurePlan &plan) : plan_(plan) {}
    Exposure *get()
    {
        if (!exposure_) exposure_ = std::make_unique<Exposure>(plan_);
        return exposure_.get();
    }

private:
    ExposurePlan plan_;
    std::unique_ptr<Exposure> exposure_;
};

void run(benchmark::State &state, LazyExposure *lazy, Variant variant)
{
    Exposure *exposure = lazy->get();
    void *argv[3] = {&exposure->info(), exposure->stack(), exposure->out()};
    for (auto _ : state) {
        state.PauseTiming();
        exposure->restore_input();
        state.ResumeTiming();
        switch (variant) {
        case Variant::library: benchmark::DoNotOptimize(do_cridcalc(3, argv)); break;
        case Variant::plain_read: benchmark::DoNotOptimize(exposure->plain_read()); break;
        case Variant::straightforward:
            benchmark::DoNotOptimize(
                reference_mcrid(&exposure->info(), exposure->stack(), exposure->out()));
            break;
        }
        benchmark::ClobberMemory();
    }
    state.counters["ramps/s"] =
        benchmark::Counter(exposure->pixels(), benchmark::Counter::kIsIterationInvariantRate);
}

// The console output, then one line per exposure: the library's time and
// ramp rate and its ratios to the two yardsticks.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &run : runs) {
            if (run.run_type != Run::RT_Aggregate || run.aggregate_name != "min" ||
                run.error_occurred)
                continue;
            const std::string name = run.run_name.function_name;
            const auto slash = name.rfind('/');
            auto &row = rows_[name.substr(0, slash)];
            row.order = row.order ? row.order : ++count_;
            row.ms[name.substr(slash + 1)] = run.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void Finalize() override
    {
        ConsoleReporter::Finalize();
        std::vector<std::pair<int, std::string>> order;
        for (const auto &[name, row] : rows_) order.emplace_back(row.order, name);
        std::sort(order.begin(), order.end());
        std::printf("\n%-36s %12s %14s %14s %14s\n", "exposure", "library ms", "ramps/s",
                    "straight/lib", "lib/plain read");
        for (const auto &[_, name] : order) {
            const auto &ms = rows_[name].ms;
            const double lib = value(ms, "library");
            std::printf("%-36s %12.3f %14.3g %14.2f %14.2f\n", name.c_str(), lib,
                        65536.0 / (lib * 1e-3), value(ms, "straightforward") / lib,
                        lib / value(ms, "plain read"));
        }
    }

private:
    struct Row {
        int order = 0;
        std::map<std::string, double> ms;
    };
    static double value(const std::map<std::string, double> &ms, const char *key)
    {
        const auto it = ms.find(key);
        return it == ms.end() ? 0.0 : it->second;
    }
    std::map<std::string, Row> rows_;
    int count_ = 0;
};

double fastest(const std::vector<double> &times)
{
    return *std::min_element(times.begin(), times.end());
}

}  // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    std::vector<std::unique_ptr<LazyExposure>> exposures;
    for (const int samples : {2, 10, 26}) {
        for (const Scenario &scenario : kScenarios) {
            for (const int16_t units : {int16_t(UNITS_COUNTS), int16_t(UNITS_RATE)}) {
                const ExposurePlan plan = scenario_plan(scenario, samples, units);
                exposures.push_back(std::make_unique<LazyExposure>(plan));
                const std::string name = std::to_string(samples) + " samples/" + scenario.name +
                                         "/" + (units == UNITS_COUNTS ? "counts" : "rate");
                for (const Variant v :
                     {Variant::library, Variant::plain_read, Variant::straightforward}) {
                    benchmark::RegisterBenchmark(
                        (name + "/" + kVariantNames[static_cast<int>(v)]).c_str(), run,
                        exposures.back().get(), v)
                        ->Unit(benchmark::kMillisecond)
                        ->UseRealTime()
                        ->MinTime(0.1)
                        ->Repetitions(5)
                        ->ComputeStatistics("min", fastest)
                        ->ReportAggregatesOnly(true);
                }
            }
        }
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
