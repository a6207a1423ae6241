/*
 * Reads exposure and result files into the tool's planes and writes its outputs, through the C
 * functions of the file layer. Calls that can be refused give a status and an outcome, which
 * check() turns into an exception, so the code after it runs on success only. Reading starts with
 * an OpenFile, whose info() gives the sizes and says which optional planes exist before plane_rows
 * fetches them. Writing runs the other way: the layer calls fill_strip with its own arrays, and
 * fill_strip asks the caller's source for the planes and copies them in.
 */
#include "exposure_file.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "cridcalc/records.h"

namespace cli {

namespace {

// What the tool's user can do about a refusal: the option that answers it.
const char *option_hint(int32_t status)
{
    switch (status) {
    case CRIDCALC_FILES_E_EXISTS: return " (give --overwrite to replace it)";
    case CRIDCALC_FILES_E_PROCESSED: return "; give --reprocess to drop its results and fit its reads again";
    case CRIDCALC_FILES_E_UNITS: return "; give the units with --units counts|rate";
    default: return "";
    }
}

}  // namespace

// Lack of memory becomes std::bad_alloc, any other refusal a FileError. Each name is tried as the
// start of the text, so that the path in it gets its quotes: with the name a.fits, "a.fits: why"
// becomes "'a.fits': why".
void check(int32_t status, const cridcalc_files_outcome &outcome, const std::vector<std::string> &names)
{
    if (status == CRIDCALC_FILES_E_NO_MEMORY) throw std::bad_alloc();
    if (status == CRIDCALC_FILES_OK) return;
    const std::string text = outcome.text + std::string(option_hint(status));
    for (const std::string &name : names) {
        const std::string line = with_quoted_name(name, text);
        // A match gains quotes at the least, so an unchanged line means that the text does not
        // start with this name.
        if (line != text) throw FileError(line);
    }
    throw FileError(text);
}

// The reverse of array_settings. A readout code other than MULTI_SAMPLE_MODE counts as single, and
// a units code other than UNITS_RATE as counts.
Settings tool_settings(const cridcalc_settings &s)
{
    Settings t;
    t.readout = s.readout_mode == MULTI_SAMPLE_MODE ? Readout::multi : Readout::single;
    t.units = s.data_units == UNITS_RATE ? Units::rate : Units::counts;
    t.threshold = s.reject_threshold;
    t.reject_first = s.reject_first;
    t.zread_switch = s.zread_switch == 1;
    t.zread_time = s.zread_time;
    t.method = s.method;
    t.read_noise = s.read_noise;
    t.gain = s.gain;
    return t;
}

OpenFile::OpenFile(const std::string &path, uint32_t flags) : path_(path)
{
    cridcalc_files_outcome o;
    check(cridcalc_file_open(path.c_str(), flags, &f_, &info_, &o), o, {path});
}

namespace {

// Sizes the plane before the read, since OpenFile::read fills pixels in place and takes its row
// stride from the plane's cols.
template <typename T>
Plane<T> plane_rows(const OpenFile &f, int32_t plane, int64_t k, RowRange rows)
{
    Plane<T> p(static_cast<int>(rows.count), static_cast<int>(f.info().shape.cols));
    f.read(plane, k, rows.first, rows.count, p);
    return p;
}

std::optional<Results> read_results(const OpenFile &f, RowRange rows)
{
    if (!f.info().has_results) return std::nullopt;
    // The braces fill Results in the order of its fields, so the two int16_t planes must stay
    // last, DQ before SAMP; swapped, they would still compile.
    return Results{plane_rows<float>(f, CRIDCALC_FILE_RESULT_SCI, 0, rows),
                   plane_rows<float>(f, CRIDCALC_FILE_RESULT_ERR, 0, rows),
                   plane_rows<float>(f, CRIDCALC_FILE_RESULT_TIME, 0, rows),
                   plane_rows<int16_t>(f, CRIDCALC_FILE_RESULT_DQ, 0, rows),
                   plane_rows<int16_t>(f, CRIDCALC_FILE_RESULT_SAMP, 0, rows)};
}

std::optional<Truth> read_truth(const OpenFile &f, RowRange rows)
{
    if (!f.info().has_truth) return std::nullopt;
    return Truth{plane_rows<float>(f, CRIDCALC_FILE_TRUE_RATE, 0, rows),
                 plane_rows<int16_t>(f, CRIDCALC_FILE_JUMP_READ, 0, rows),
                 plane_rows<float>(f, CRIDCALC_FILE_JUMP_SIZE, 0, rows),
                 plane_rows<int16_t>(f, CRIDCALC_FILE_SPIKE_READ, 0, rows),
                 plane_rows<float>(f, CRIDCALC_FILE_SPIKE_SIZE, 0, rows)};
}

// Row r of read k of a strip view.
template <typename T>
T *view_row(const cridcalc_array3 &a, int64_t k, int64_t r)
{
    // Strides count bytes, hence the char pointer: with strides 4000 and 100, row 3 of read 2
    // starts at byte 2 * 4000 + 3 * 100 = 8300.
    return reinterpret_cast<T *>(static_cast<char *>(a.data) + k * a.stride[0] + r * a.stride[1]);
}

template <typename T>
T *view_row(const cridcalc_array2 &a, int64_t r)
{
    return reinterpret_cast<T *>(static_cast<char *>(a.data) + r * a.stride[0]);
}

// Goes row by row because the target's rows may lie further apart than their pixels need; within a
// row the pixels must be adjacent.
template <typename T>
void copy_into(const Plane<T> &from, const cridcalc_array3 &to, int64_t k)
{
    for (int r = 0; r < from.rows; ++r) std::copy_n(&from.at(r, 0), from.cols, view_row<T>(to, k, r));
}

template <typename T>
void copy_into(const Plane<T> &from, const cridcalc_array2 &to)
{
    for (int r = 0; r < from.rows; ++r) std::copy_n(&from.at(r, 0), from.cols, view_row<T>(to, r));
}

// What fill_strip needs, passed through the layer's user pointer. It holds references, so the
// settings and the source must outlive the write call.
struct StripWriting {
    const Settings &settings;
    int cols, reads;
    const StripSource &source;
};

int fill_strip(int64_t row0, int64_t rows, const cridcalc_inputs *in, const cridcalc_file_truth *truth, void *user)
{
    const auto &w = *static_cast<const StripWriting *>(user);
    const int r = static_cast<int>(rows), c = w.cols;
    Exposure strip;
    strip.settings = w.settings;
    strip.rows = r, strip.cols = c;
    // New planes start at zero for each strip, so a pixel the source leaves alone is written as 0
    // and nothing carries over from the strip before.
    strip.reads.assign(static_cast<size_t>(w.reads),
                       Read{Plane<float>(r, c), Plane<float>(r, c), Plane<float>(r, c), Plane<int16_t>(r, c)});
    Truth t{Plane<float>(r, c), Plane<int16_t>(r, c), Plane<float>(r, c), Plane<int16_t>(r, c), Plane<float>(r, c)};
    // The source gets the strip's first row in the whole image, while the planes it fills count
    // their rows from 0.
    w.source(static_cast<int>(row0), strip, t);
    for (int k = 0; k < w.reads; ++k) {
        const Read &read = strip.reads[static_cast<size_t>(k)];
        copy_into(read.sci, in->sci, k), copy_into(read.err, in->err, k);
        copy_into(read.dq, in->dq, k), copy_into(read.time, in->time, k);
    }
    copy_into(t.rate, truth->rate), copy_into(t.jump_read, truth->jump_read), copy_into(t.jump_size, truth->jump_size);
    copy_into(t.spike_read, truth->spike_read), copy_into(t.spike_size, truth->spike_size);
    return 0;
}

}  // namespace

ExposureFile read_exposure_rows(const OpenFile &f, RowRange rows)
{
    ExposureFile file;
    const cridcalc_file_info &info = f.info();
    file.units_in_header = (info.settings_given & CRIDCALC_FILE_HAS_UNITS) != 0;
    Exposure &e = file.exposure;
    e.settings = tool_settings(info.settings);
    // Row 0 of the planes is row rows.first of the file, so a caller that wants one pixel must
    // subtract that offset.
    e.rows = static_cast<int>(rows.count), e.cols = static_cast<int>(info.shape.cols);
    for (int64_t k = 0; k < info.shape.reads; ++k) {
        e.reads.push_back(Read{plane_rows<float>(f, CRIDCALC_FILE_SCI, k, rows), plane_rows<float>(f, CRIDCALC_FILE_ERR, k, rows),
                               plane_rows<float>(f, CRIDCALC_FILE_TIME, k, rows),
                               plane_rows<int16_t>(f, CRIDCALC_FILE_DQ, k, rows)});
    }
    file.results = read_results(f, rows);
    file.truth = read_truth(f, rows);
    return file;
}

ExposureFile read_exposure_file(const std::string &path)
{
    const OpenFile f(path);
    return read_exposure_rows(f, {0, f.info().shape.rows});
}

ResultFlags read_result_flags(const std::string &path)
{
    const OpenFile f(path);
    const RowRange all{0, f.info().shape.rows};
    ResultFlags flags{tool_settings(f.info().settings), read_results(f, all), {}};
    // Without results the union stays an empty plane of 0 x 0, so test results before using it.
    if (flags.results) flags.union_of_flags = plane_rows<int16_t>(f, CRIDCALC_FILE_DQ_UNION, 0, all);
    return flags;
}

void write_exposure_file(const std::string &path, bool overwrite, const Settings &settings, int rows, int cols,
                         int reads, const StripSource &source)
{
    const cridcalc_shape shape{reads, rows, cols};
    const cridcalc_settings header = array_settings(settings);
    // Lives on this stack frame, which is enough because the strips are filled during the call
    // below.
    StripWriting writing{settings, cols, reads, source};
    cridcalc_files_outcome o;
    check(cridcalc_file_write_strips(path.c_str(), overwrite, &shape, &header, CRIDCALC_FILE_HAS_ALL, 1, fill_strip,
                                     &writing, &o),
          o, {path});
}

void check_output_path(const std::string &path, bool overwrite, const std::vector<std::string> &inputs)
{
    cridcalc_files_outcome o;
    // With no inputs the loop below never runs, so the output is checked once against none;
    // otherwise it is checked once for each input.
    if (inputs.empty()) check(cridcalc_file_check_output(path.c_str(), overwrite, nullptr, &o), o, {path});
    for (const std::string &input : inputs)
        check(cridcalc_file_check_output(path.c_str(), overwrite, input.c_str(), &o), o, {path, input});
}

void publish_file(const std::string &path, const std::vector<unsigned char> &bytes, bool overwrite)
{
    cridcalc_files_outcome o;
    check(cridcalc_file_publish(path.c_str(), bytes.data(), bytes.size(), overwrite, &o), o, {path});
}

void install_interrupt_cleanup() { cridcalc_files_clean_up_on_signals(); }

}  // namespace cli
