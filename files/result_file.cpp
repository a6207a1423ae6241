/*
 * Lays out the whole output before the step runs, so that rows can later be put at known offsets.
 * The constructor reserves the primary header, the result planes and the input's extensions in
 * turn, writes the extension headers and starts a thread that copies the untouched extensions. The
 * put functions then only add a row offset to a plane's data start. finish writes the final
 * primary header over its reserved place, waits for the copies and publishes. It can run only
 * once, and an object destroyed without it leaves no file.
 */
#include "result_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include <cstdio>
#include <ctime>

#include "compressed_output.h"
#include "cridcalc/records.h"
#include "started_thread.h"

namespace files {
namespace {

// Keywords a run writes itself in the primary header.
const std::vector<std::string> &run_keywords()
{
    static const std::vector<std::string> names = [] {
        std::vector<std::string> all = setting_keywords();
        // These are withheld from the cards kept from the input, so that processing a result file
        // again does not leave two cards of one keyword.
        all.insert(all.end(), {key::step_performed, key::result, "DATE", "CREATOR", "CRINFILE", "LONGSTRN"});
        return all;
    }();
    return names;
}

}  // namespace

std::string utc_now()
{
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    return text;
}

std::string base_name(const std::string &path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

namespace {

struct ResultPlane {
    const char *name;
    int bitpix;
    ReadPlane keywords_from;  // the input plane whose keywords it takes
};

// The five result planes, then the optimal method's variance parts.
constexpr ResultPlane RESULT_PLANES_WRITTEN[RESULT_PLANES + VARIANCE_PLANES] = {
    {"SCI", FLOAT_IMG, ReadPlane::sci},         {"ERR", FLOAT_IMG, ReadPlane::err},
    {"DQ", SHORT_IMG, ReadPlane::dq},           {"SAMP", SHORT_IMG, ReadPlane::sci},
    {"TIME", FLOAT_IMG, ReadPlane::time},       {VARIANCE_PLANE_NAMES[0], FLOAT_IMG, ReadPlane::err},
    {VARIANCE_PLANE_NAMES[1], FLOAT_IMG, ReadPlane::err}};

}  // namespace

void describe_result(Header &h, int p, int16_t units, const std::string &sci_bunit)
{
    const bool counts = units != UNITS_RATE;
    switch (p) {
    case 0:
    case 1:
        h.text("BUNIT", sci_bunit.empty() ? (counts ? "count" : "count/s") : sci_bunit, "as the reads' SCI");
        h.comment(counts ? "Counts: the fitted slope times the TIME plane." : "Count rate: the fitted slope.");
        if (p == 1) h.comment("The sigma of SCI.");
        break;
    case 2:
        h.comment("Result flags: the reads' pass flags, or, for a pixel without a good");
        h.comment("sample, every flag of its reads.");
        break;
    case 3: h.comment("Samples used in the fit (1: the zeroth read substituted)."); break;
    case 5:
    case 6:
        // A unit of "count/s" gives "(count/s)2": the brackets make the power apply to the whole
        // unit.
        h.text("BUNIT", sci_bunit.empty() ? (counts ? "count2" : "count2/s2") : "(" + sci_bunit + ")2",
               "the square of SCI's");
        h.comment(p == 5 ? "The part of ERR squared from the pixel's own signal (shot noise)."
                         : "The part of ERR squared from the read noise.");
        break;
    default:
        h.text("BUNIT", "s", "seconds");
        h.comment("The stitched time of the last good sample: its time less the time");
        h.comment("spans of the samples stitched out at jumps. SCI in counts is the");
        h.comment("slope times this time.");
    }
}

namespace {

const InputHdu *extension_at(const ExposureLayout &layout, int hdu)
{
    for (const InputHdu &e : layout.extensions)
        if (e.hdu == hdu) return &e;
    return nullptr;
}

}  // namespace

// The member order matters: result_planes() reads settings_ while written_ is being built, and
// fits_ takes the descriptor of out_. written_ is indexed by HDU number, so with five result
// planes it starts with seven entries: 0 unused, 1 the primary header, 2 to 6 the planes. layout
// is kept by reference and must outlive this object.
ResultFile::ResultFile(const InputFits &in, const ExposureLayout &layout, const GivenSettings &settings,
                       const std::string &path, bool overwrite, bool compress)
    : layout_(layout), settings_(settings), input_name_(base_name(in.path())), date_(utc_now()),
      overwrite_(overwrite), compress_(compress), written_(static_cast<size_t>(2 + result_planes()), true), out_(path, overwrite), fits_(out_.fd(), path), input_fd_(in.fd())
{
    in.move_to(1);
    input_primary_ = in.cards();
    // Placeholder values serve to measure the header. finish writes the real one at offset 0 into
    // the same space, so its length must not depend on the threshold or the step flag; date_ and
    // input_name_ are the same for both.
    primary_bytes_ = static_cast<int64_t>(primary_header(0.0f, true).size());
    fits_.reserve(primary_bytes_, 0);
    plan_results(in);
    plan_extensions(in);
    fits_.set_full_size();
    for (const auto &[offset, header] : headers_) fits_.put(offset, header.data(), header.size());
    headers_.clear();
    // Started last, because the thread reads copies_ and writes through fits_, whose layout must
    // be complete by then.
    copying_ = started_thread(in.path(), [this] { copy_extensions(); });
}

ResultFile::~ResultFile()
{
    // When finish was not reached the thread may still be running: destroying a joinable
    // std::thread ends the program, and the copy uses members of this object.
    if (copying_.joinable()) copying_.join();
}

void ResultFile::copy_extensions()
{
    try {
        // Each copy starts its way to the disk at once, so that the disk
        // writes while the rest is copied and publishing waits for less.
        for (const Copy &c : copies_) {
            fits_.copy(input_fd_, c.from, c.to, c.bytes);
            sync_file_range(out_.fd(), c.to, c.bytes, SYNC_FILE_RANGE_WRITE);
        }
    } catch (...) {
        // An exception leaving a thread's function would end the process, so it is kept here and
        // finish rethrows it after the join.
        copy_failure_ = std::current_exception();
    }
}

std::string result_primary_header(const std::vector<std::string> &kept, const cridcalc_settings &s,
                                  float threshold_used, bool step_performed, const std::string &input_name,
                                  const std::string &date)
{
    Header h = image_header(true, BYTE_IMG, {});
    for (const std::string &card : kept_cards(kept, [](const std::string &c) { return card_travels(c, 0, run_keywords()); }))
        h.card(card);
    // Every setting is marked as given, and the threshold is the one the step used, which may
    // differ from the one in s.
    GivenSettings used{s, CRIDCALC_FILE_HAS_ALL};
    used.values.reject_threshold = threshold_used;
    write_settings(h, used, "rejection threshold used, sigma");
    h.logical(key::step_performed, step_performed, "the step was performed");
    h.integer(key::result, 0, "do_cridcalc result: 0 success, 1 failure");
    h.text("DATE", date, "UTC date of processing");
    h.text("CREATOR", std::string("cridcalc ") + TOOL_VERSION, "program that wrote this file");
    if (!input_name.empty()) h.text("CRINFILE", input_name, "the exposure file processed");
    h.history(std::string("cridcalc ") + TOOL_VERSION + " " + date + (input_name.empty() ? "" : " on " + input_name) + ":");
    for (const std::string &line : settings_history(s, threshold_used)) h.history(line);
    return h.bytes();
}

std::string ResultFile::primary_header(float threshold_used, bool step_performed) const
{
    return result_primary_header(input_primary_, settings_.values, threshold_used, step_performed, input_name_, date_);
}

// The cards of an input HDU that a plane written from it takes over; a
// compressed image's table and compression cards stay behind.
std::vector<std::string> ResultFile::travelling_cards(const InputFits &in, int hdu, int naxis,
                                                      const std::vector<std::string> &replaced) const
{
    const InputHdu *from = extension_at(layout_, hdu);
    in.move_to(hdu);
    return kept_cards(in.cards(), [&](const std::string &card) {
        return card_travels(card, naxis, replaced) && !(from && from->compressed && compression_card(card));
    });
}

void ResultFile::plan_results(const InputFits &in)
{
    const int64_t rows = layout_.rows, cols = layout_.cols;
    const int sci_hdu = layout_.planes[static_cast<int>(ReadPlane::sci)].back().hdu;
    in.move_to(sci_hdu);
    const std::string sci_bunit = in.text_key("BUNIT").value_or("");
    for (int p = 0; p < result_planes(); ++p) {
        const ResultPlane &plane = RESULT_PLANES_WRITTEN[p];
        Header h = image_header(false, plane.bitpix, {cols, rows});
        name_extension(h, plane.name, 0);
        // The last read's keywords (WCS and the like) describe the result too.
        int source = layout_.planes[static_cast<int>(plane.keywords_from)].empty()
                         ? 0
                         : layout_.planes[static_cast<int>(plane.keywords_from)].back().hdu;
        const InputHdu *from = extension_at(layout_, source);
        // source is 0 when the input has no such plane. That case, like an HDU with fewer than two
        // axes, falls back to the cards of the last read's SCI.
        if (!from || from->naxis < 2) source = sci_hdu;
        // BUNIT is left behind because describe_result writes the plane's own; DQ and SAMP end up
        // without one.
        for (const std::string &card : travelling_cards(in, source, 2, {"BUNIT"})) h.card(card);
        describe_result(h, p, settings_.values.data_units, sci_bunit);
        const std::string bytes = h.bytes();
        // reserve returns where the header goes, and the data follow it directly: a 1024 x 1024
        // plane with bitpix -32 takes 4 bytes a value, 4194304 in all.
        const int64_t at = fits_.reserve(static_cast<int64_t>(bytes.size()), rows * cols * (std::abs(plane.bitpix) / 8));
        result_data_[p] = at + static_cast<int64_t>(bytes.size());
        headers_.emplace_back(at, bytes);
    }
}

void ResultFile::plan_extensions(const InputFits &in)
{
    const int64_t plane_bytes = layout_.rows * layout_.cols * 2;
    dq_data_.assign(static_cast<size_t>(layout_.reads), 0);
    for (const InputHdu &e : layout_.extensions) {
        if (e.role == HduRole::result_plane) continue;  // an earlier run's: refitted now
        const bool copied = e.role != HduRole::read_plane || e.plane != ReadPlane::dq;
        // One entry for each extension that goes to the output, in file order. A dropped result
        // plane adds none, or the entries after it would no longer match their HDU numbers.
        written_.push_back(!copied);
        if (copied) {
            // The end is held to the file's size, so only bytes that exist are copied. The second
            // reserve keeps room for the fill up to a whole 2880-byte FITS block: 760 bytes after
            // 5000.
            const int64_t end = std::min(e.end, layout_.file_size);
            copies_.push_back({e.head, fits_.reserve(end - e.head, 0), end - e.head});
            fits_.reserve(0, padded(end - e.head) - (end - e.head));
            continue;
        }
        std::vector<int64_t> dims = {layout_.cols, layout_.rows};
        if (layout_.cube) dims.push_back(layout_.reads);
        Header h = image_header(false, SHORT_IMG, dims);
        name_extension(h, "DQ", e.ver);
        for (const std::string &card : travelling_cards(in, e.hdu, static_cast<int>(dims.size()), {})) h.card(card);
        const std::string bytes = h.bytes();
        const int64_t at = fits_.reserve(static_cast<int64_t>(bytes.size()), plane_bytes * (layout_.cube ? layout_.reads : 1));
        headers_.emplace_back(at, bytes);
        const int64_t data = at + static_cast<int64_t>(bytes.size());
        // A cube holds the reads in time order, plane after plane. Separate extensions count back
        // from the last read: of 5 reads, EXTVER 5 is the first in time (index 0) and EXTVER 1 the
        // last (index 4).
        if (layout_.cube)
            for (int64_t k = 0; k < layout_.reads; ++k) dq_data_[static_cast<size_t>(k)] = data + k * plane_bytes;
        else
            dq_data_[static_cast<size_t>(layout_.reads - e.ver)] = data;
    }
}

bool writes_variances(const cridcalc_settings &s)
{
    return s.method == CRIDCALC_METHOD_OPTIMAL && s.readout_mode == MULTI_SAMPLE_MODE;
}

bool ResultFile::has_variances() const { return writes_variances(settings_.values); }

void ResultFile::put_result_rows(int p, int64_t row0, int64_t rows, const void *data, ptrdiff_t row_stride)
{
    const size_t element = static_cast<size_t>(std::abs(RESULT_PLANES_WRITTEN[p].bitpix) / 8);
    fits_.put_rows(result_data_[p] + row0 * layout_.cols * static_cast<int64_t>(element), data, row_stride, rows,
                   layout_.cols, element);
}

void ResultFile::put_dq_rows(int64_t k, int64_t row0, int64_t rows, const void *data, ptrdiff_t row_stride)
{
    fits_.put_rows(dq_data_[static_cast<size_t>(k)] + row0 * layout_.cols * 2, data, row_stride, rows, layout_.cols, 2);
}

void ResultFile::finish(float threshold_used, bool step_performed)
{
    const std::string primary = primary_header(threshold_used, step_performed);
    fits_.put(0, primary.data(), primary.size());
    // The join comes before copy_failure_ is read and before the file gets its name: it makes what
    // the thread stored visible here and keeps a half-copied file from being published. A rethrow
    // leaves the output unpublished.
    copying_.join();
    if (copy_failure_) std::rethrow_exception(copy_failure_);
    if (!compress_) return out_.publish();
    publish_compressed(out_, overwrite_,
                       [this](int hdu) { return static_cast<size_t>(hdu) < written_.size() && written_[hdu]; });
}

}  // namespace files
