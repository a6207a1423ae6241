/*
 * Gathers one pixel's samples from a file, has the library fit and explain them, and shows the
 * outcome as a text table or a PNG plot. view_pixel does the reading and fitting and fills a
 * PixelView, whose ramp and roles run in parallel, one entry per sample. print_pixel and
 * plot_pixel work from that view alone and neither read the file nor fit again. The plot is drawn
 * in counts whatever the file's units, while the slope is given in counts per second in both
 * outputs.
 */
#include "pixel_report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "cridcalc/records.h"
#include "picture.h"

namespace cli {
namespace {

// The rate starts as a copy of SCI and ERR, which is right for data already in counts per second.
// For counts it is divided out: SCI 500 over TIME 100 gives 5 counts/s. A TIME of zero gives a
// rate and sigma of 0 instead of a division by zero.
PixelFit fit_of(const cridcalc_pixel_result &r, Units units)
{
    PixelFit f{r.sci, r.err, r.time, r.dq, r.samp, r.sci, r.err};
    if (units == Units::counts) {  // the library wrote counts: slope times the last good time
        f.rate = f.time != 0.0f ? f.sci / f.time : 0.0f;
        f.rate_sigma = f.time != 0.0f ? f.err / f.time : 0.0f;
    }
    return f;
}

// Packs the stored planes into the library's result type, so that stored results and a fresh fit
// get their rate by the same rule in fit_of. The braces follow the field order of that type.
PixelFit fit_at(const Results &r, int row, int col, Units units)
{
    return fit_of({r.sci.at(row, col), r.err.at(row, col), r.time.at(row, col), r.dq.at(row, col), r.samp.at(row, col)},
                  units);
}

// fmt must hold exactly one conversion for a double. Text beyond 63 characters is cut off, not
// written past the buffer.
std::string format(const char *fmt, double v)
{
    char text[64];
    std::snprintf(text, sizeof text, fmt, v);
    return text;
}

// The pixel's reads as they were before the step: a result file's reads
// carry the step's spike and jump marks, which the step only ever adds.
std::vector<int16_t> words_before_step(const std::vector<RampPoint> &ramp, bool from_results)
{
    std::vector<int16_t> words;
    for (const RampPoint &p : ramp)
        words.push_back(from_results ? static_cast<int16_t>(p.dq & ~(SPIKE_FLAG | CR_FLAG)) : p.dq);
    return words;
}

// Folds the library's finer roles into the five that are shown. A substituted zeroth read has no
// case here and comes out as zeroth; explain_ramp records the substitution separately.
SampleRole shown_role(uint8_t role)
{
    switch (role) {
    case CRIDCALC_ROLE_FITTED: return SampleRole::used;
    case CRIDCALC_ROLE_SPIKE:
    case CRIDCALC_ROLE_FLAGGED_SPIKE: return SampleRole::spike;
    case CRIDCALC_ROLE_JUMP: return SampleRole::jump;
    case CRIDCALC_ROLE_FORCED:
    case CRIDCALC_ROLE_FLAGGED: return SampleRole::stitched;
    default: return SampleRole::zeroth;  // the zeroth read, and reads not fitted at all
    }
}

// Compares bits and not values: a NaN matches a NaN of the same pattern, where == would call them
// different, and 0.0 does not match -0.0.
bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

bool same_result(const PixelFit &f, const cridcalc_pixel_result &r)
{
    // The rate and its sigma are left out, since fit_of derives them from the fields compared
    // here.
    return same_bits(f.sci, r.sci) && same_bits(f.err, r.err) && same_bits(f.time, r.time) && f.dq == r.dq &&
           f.samp == r.samp;
}

// The library's own account of the pixel: its result, and how each sample
// was treated. A result file's results are kept; its roles are certain
// when the reads give those results again.
void explain_ramp(PixelView &v, const Settings &settings, bool from_results)
{
    const size_t n = v.ramp.size();
    std::vector<float> sci, err, time;
    for (const RampPoint &p : v.ramp) sci.push_back(p.value), err.push_back(p.err), time.push_back(p.time);
    const std::vector<int16_t> words = words_before_step(v.ramp, from_results);
    std::vector<int16_t> after(n);
    std::vector<uint8_t> roles(n);
    // The pixel is fitted with the settings read from its own file, so a result file can be
    // compared with a fit made under the same settings.
    const cridcalc_settings chosen = array_settings(settings);
    cridcalc_pixel_result result;
    cridcalc_outcome outcome;
    // The one call gives the result, the flag words after the step and a role per sample; each
    // array passed has n entries in sample order. On failure the view is abandoned through the
    // exception, with the library's text as the reason.
    if (cridcalc_explain_pixel(static_cast<int64_t>(n), sci.data(), err.data(), words.data(), time.data(), &chosen,
                               &result, after.data(), roles.data(), &outcome) != CRIDCALC_ARRAYS_OK)
        throw FileError(v.path, std::string("the pixel cannot be fitted: ") + outcome.text);
    if (from_results) {
        v.roles_certain = same_result(v.fit, result);
    } else {
        // view_pixel left the fit empty and set fit_dq to the stored word, as there were no
        // results to read; both get their real values here.
        v.fit = fit_of(result, v.units);
        for (size_t m = 0; m < n; ++m) v.ramp[m].fit_dq = after[m];
    }
    v.substituted = roles[0] == CRIDCALC_ROLE_SUBSTITUTED;
    for (uint8_t role : roles) v.roles.push_back(shown_role(role));
}

// The pixel's row of every plane: the view needs no more of the file.
ExposureFile read_pixel_row(const std::string &path, const PixelName &pixel)
{
    const OpenFile file(path);
    const cridcalc_shape &shape = file.info().shape;
    // Checked against the header's shape before any row is read, so an index outside the images
    // ends in a message in the user's own form, with the allowed range.
    if (pixel.row < 0 || pixel.row >= shape.rows || pixel.col < 0 || pixel.col >= shape.cols)
        throw FileError(path, pixel.text() + " is outside its images: " + pixel.extent(shape.rows, shape.cols));
    return read_exposure_rows(file, {pixel.row, 1});
}

}  // namespace

std::string PixelName::text() const
{
    if (as_xy) return "X,Y " + std::to_string(col + 1) + "," + std::to_string(row + 1);
    return "row " + std::to_string(row) + ", column " + std::to_string(col);
}

// Images of 4 rows and 5 columns give "X 1 to 5, Y 1 to 4" in the X,Y form: the column count comes
// first and the upper ends are not reduced by one.
std::string PixelName::extent(int rows, int cols) const
{
    if (as_xy) return "X 1 to " + std::to_string(cols) + ", Y 1 to " + std::to_string(rows);
    return "rows 0 to " + std::to_string(rows - 1) + ", columns 0 to " + std::to_string(cols - 1);
}

PixelView view_pixel(const std::string &path, const PixelName &pixel)
{
    ExposureFile file = read_pixel_row(path, pixel);
    const Exposure &e = file.exposure;  // the pixel's row alone
    // The last two fields, roles_certain and substituted, are provisional: explain_ramp settles
    // them.
    PixelView view{path, pixel, e.settings.units, !file.results, {}, {}, {}, true, false};
    // The planes hold just the pixel's row, so its row index here is 0 whatever pixel.row says;
    // the column index is still that of the full image.
    const int r = 0, col = pixel.col;
    if (file.results) view.fit = fit_at(*file.results, r, col, view.units);
    const int n = static_cast<int>(e.reads.size());
    for (int m = 0; m < n; ++m) {
        const Read &read = e.reads[m];
        const int16_t stored = read.dq.at(r, col);
        // Read numbers run against sample numbers: of 10 reads, sample 0 is read 10 and sample 9
        // is read 1. The stored word fills both dq and fit_dq until a fresh fit replaces the
        // latter.
        view.ramp.push_back({n - m, m, read.time.at(r, col), read.sci.at(r, col), read.err.at(r, col), stored, stored});
    }
    // Must come last: it takes the samples from view.ramp and, for a result file, compares the
    // library's answer with view.fit.
    explain_ramp(view, e.settings, file.results.has_value());
    return view;
}

std::string flag_names(int16_t dq)
{
    static const std::pair<int, const char *> names[] = {
        {ZREAD_TRIGGER_FLAG, "ZREAD_TRIGGER"}, {SPIKE_FLAG, "SPIKE"}, {CR_FLAG, "CR"},
        {FORCED_REJECT_FLAG, "FORCED_REJECT"}, {0x0010, "PASS_0x0010"},  {0x0800, "PASS_0x0800"},
    };
    // Going through uint16_t keeps a word with its top bit set from being sign-extended: -32768
    // becomes 0x8000, a single bit, and not a run of high ones.
    const int bits = static_cast<uint16_t>(dq);
    if (bits == 0) return "-";
    std::string text;
    int rest = bits;
    for (const auto &[bit, name] : names)
        if (bits & bit) {
            text += (text.empty() ? "" : "|") + std::string(name);
            rest &= ~bit;
        }
    // Bits without a name follow the named ones, lowest first, so no set bit goes unreported. Each
    // takes six characters and the terminator, which fits hex.
    for (int bit = 1; bit <= 0x8000; bit <<= 1)
        if (rest & bit) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "0x%04x", static_cast<unsigned>(bit));
            text += (text.empty() ? "" : "|") + std::string(hex);
        }
    return text;
}

namespace {

const char *role_name(SampleRole role)
{
    // Without a default, compilers that check enum switches can point out a role added later; the
    // return below covers values that match no case.
    switch (role) {
    case SampleRole::zeroth: return "zeroth";
    case SampleRole::used: return "used";
    case SampleRole::spike: return "spike";
    case SampleRole::jump: return "jump";
    case SampleRole::stitched: return "stitched";
    }
    return "";
}

}  // namespace

void print_pixel(const PixelView &v)
{
    const char *unit = v.units == Units::counts ? "counts" : "counts/s";
    std::printf("%s  %s (%s)  (%s, %zu reads)\n", v.path.c_str(), v.pixel.text().c_str(),
                v.pixel.other().text().c_str(), unit, v.ramp.size());
    // Stored flags as the file holds them; fit flags the spike and jump
    // flags of the fit, stored in a result file, set just now otherwise.
    std::printf("%5s %6s %12s %14s %12s  %-8s  %-24s  %s\n", "read", "sample", "time", "value", "uncertainty",
                "role", "stored flags", "fit flags");
    for (size_t i = 0; i < v.ramp.size(); ++i) {
        const RampPoint &p = v.ramp[i];
        // With a substituted result no fit treated the samples, so their role column shows a dash.
        // The fit flags are masked to the spike and jump bits, as other stored flags already stand
        // in the column before.
        std::printf("%5d %6d %12.6g %14.7g %12.6g  %-8s  %-24s  %s\n", p.read, p.sample, p.time, p.value, p.err,
                    v.substituted ? "-" : role_name(v.roles[i]), flag_names(p.dq).c_str(),
                    flag_names(static_cast<int16_t>(p.fit_dq & (SPIKE_FLAG | CR_FLAG))).c_str());
    }
    if (v.substituted) std::printf("the zeroth read's values are the result (zeroth-read substitution)\n");
    if (!v.roles_certain)
        std::printf("the file's results are not what its reads give now: the roles are those of a fit now\n");
    // SCI and ERR keep the file's units, and the slope line after them is in counts per second.
    // For data in rates the two lines therefore repeat the same numbers.
    std::printf("fit%s: SCI %.7g %s, ERR %.7g, SAMP %d, TIME %.6g, DQ %s\n",
                v.fitted_now ? " (no results in the file: fitted now, this pixel alone)" : "", v.fit.sci,
                v.units == Units::counts ? "counts" : "counts/s", v.fit.err, v.fit.samp, v.fit.time,
                flag_names(v.fit.dq).c_str());
    std::printf("slope %.7g +- %.7g counts/s\n", v.fit.rate, v.fit.rate_sigma);
}

namespace {

// Plot geometry and drawing, in device pixels.
struct Frame {
    // The wide right margin holds the legend, and the top one the two title lines.
    double left = 90, right = 200, top = 66, bottom = 60, width = 960, height = 600;
    double x0, x1, y0, y1;  // data range
    // The plot area is 960 - 90 - 200 = 670 wide, so the middle of the data range lands at 90 +
    // 335 = 425. The range must not be empty; frame_for sees to that with its padding.
    double px(double x) const { return left + (x - x0) / (x1 - x0) * (width - left - right); }
    // Device y grows downwards, so the scaled value is subtracted: y0 lands at 540 and y1 at 66.
    double py(double y) const { return height - bottom - (y - y0) / (y1 - y0) * (height - top - bottom); }
};

// The ramp as the library fits it: in counts.
double counts(const PixelView &v, double value, double time) { return v.units == Units::rate ? value * time : value; }

void draw_axes(cairo_t *cr, const Frame &f)
{
    cairo().set_source_rgb(cr, 0, 0, 0);
    cairo().set_line_width(cr, 1.0);
    cairo().rectangle(cr, f.left, f.top, f.width - f.left - f.right, f.height - f.top - f.bottom);
    cairo().stroke(cr);
    cairo().set_font_size(cr, 12);
    const double sx = nice_step(f.x1 - f.x0), sy = nice_step(f.y1 - f.y0);
    // Ticks are whole multiples of the step inside the range. For -5 to 105 the step is 20, k
    // starts at ceil(-0.25), which is -0, and the ticks run from 0 to 100.
    for (double k = std::ceil(f.x0 / sx); k * sx <= f.x1; ++k) {
        const double x = k * sx + 0.0;  // + 0.0: no "-0" label
        cairo().move_to(cr, f.px(x), f.height - f.bottom);
        cairo().line_to(cr, f.px(x), f.height - f.bottom + 5);
        cairo().stroke(cr);
        text_at(cr, f.px(x), f.height - f.bottom + 18, format("%g", x), 0.5);
    }
    for (double k = std::ceil(f.y0 / sy); k * sy <= f.y1; ++k) {
        const double y = k * sy + 0.0;
        cairo().move_to(cr, f.left - 5, f.py(y));
        cairo().line_to(cr, f.left, f.py(y));
        cairo().stroke(cr);
        text_at(cr, f.left - 8, f.py(y) + 4, format("%g", y), 1.0);
    }
    cairo().set_font_size(cr, 14);
    text_at(cr, (f.left + f.width - f.right) / 2, f.height - 18, "time (s)", 0.5);
    cairo().save(cr);
    // The origin moves to the label's place before the turn, so text_at can centre the text on 0,0
    // and it reads upwards. The restore puts the axes back for all later drawing.
    cairo().translate(cr, 22, (f.top + f.height - f.bottom) / 2);
    cairo().rotate(cr, -M_PI / 2);
    text_at(cr, 0, 0, "signal (counts)", 0.5);
    cairo().restore(cr);
}

// How a role looks and what the legend calls it; colour parts run from 0 to 1, as cairo takes
// them. Markers and legend share it through style_of, so they cannot disagree.
struct Style {
    double r, g, b;
    const char *label;
};

Style style_of(SampleRole role)
{
    switch (role) {
    case SampleRole::zeroth: return {0.45, 0.45, 0.45, "zeroth read (not fitted)"};
    case SampleRole::used: return {0.12, 0.35, 0.75, "fitted"};
    case SampleRole::spike: return {0.85, 0.10, 0.10, "spike (rejected)"};
    case SampleRole::jump: return {0.95, 0.55, 0.0, "jump (its step left out)"};
    case SampleRole::stitched: return {0.55, 0.2, 0.65, "flagged (left out)"};
    }
    return {0, 0, 0, ""};
}

// Sets its own colour and line width and leaves them set on the context, so a caller that goes on
// to draw something else must set them again.
void draw_marker(cairo_t *cr, SampleRole role, double x, double y)
{
    const Style s = style_of(role);
    cairo().set_source_rgb(cr, s.r, s.g, s.b);
    cairo().set_line_width(cr, 2.0);
    const double d = 6;
    switch (role) {
    case SampleRole::spike:  // a cross
        cairo().move_to(cr, x - d, y - d), cairo().line_to(cr, x + d, y + d);
        cairo().move_to(cr, x - d, y + d), cairo().line_to(cr, x + d, y - d);
        cairo().stroke(cr);
        break;
    case SampleRole::jump:  // a triangle pointing up
        // Smaller y is higher on the page: the tip is 8 above the centre and the base 5 below it.
        cairo().move_to(cr, x, y - d - 2), cairo().line_to(cr, x + d, y + d - 1), cairo().line_to(cr, x - d, y + d - 1);
        cairo().close_path(cr), cairo().fill(cr);
        break;
    case SampleRole::stitched:  // a square
        cairo().rectangle(cr, x - d + 1, y - d + 1, 2 * d - 2, 2 * d - 2), cairo().stroke(cr);
        break;
    default:
        cairo().arc(cr, x, y, d - 1.5, 0, 2 * M_PI);
        // The same circle is open for the zeroth read and filled for a fitted sample.
        role == SampleRole::zeroth ? cairo().stroke(cr) : cairo().fill(cr);
    }
}

// The fitted slope through the weighted centre of each run of fitted samples
// between jumps and flagged samples, where the library joins the ramp's parts.
void draw_fit(cairo_t *cr, const Frame &f, const PixelView &v)
{
    cairo().set_source_rgb(cr, 0.1, 0.6, 0.2);
    cairo().set_line_width(cr, 1.8);
    // Starts past the zeroth read, which is not part of the fitted slope.
    size_t i = 1;
    while (i < v.ramp.size()) {
        double sw = 0, st = 0, sy = 0, t_first = 0, t_last = 0;
        for (; i < v.ramp.size(); ++i) {
            const SampleRole role = v.roles[i];
            if (role == SampleRole::jump || role == SampleRole::stitched) break;
            // A spike is passed over without ending the run, unlike a jump or a flagged sample,
            // which breaks out above.
            if (role != SampleRole::used) continue;
            const RampPoint &p = v.ramp[i];
            // Weights are inverse variances in counts; an error that is not above zero gets weight
            // 0 and cannot pull the centre or divide by zero.
            const double e = counts(v, p.err, p.time), w = e > 0 ? 1.0 / (e * e) : 0.0;
            if (sw == 0) t_first = p.time;
            t_last = p.time;
            sw += w, st += w * p.time, sy += w * counts(v, p.value, p.time);
        }
        // Two run-ending samples in a row leave an empty run, which has no centre and draws
        // nothing.
        if (sw > 0) {
            // With samples of 100 +- 1 at time 10 and 120 +- 2 at time 20, the weights are 1 and
            // 0.25 and the centre is time 12, value 104. A slope of 2 then draws the line from 100
            // to 120. The slope is the pixel's one result for every run; only the centre differs
            // between them.
            const double tc = st / sw, yc = sy / sw;
            cairo().move_to(cr, f.px(t_first), f.py(yc + v.fit.rate * (t_first - tc)));
            cairo().line_to(cr, f.px(t_last), f.py(yc + v.fit.rate * (t_last - tc)));
            cairo().stroke(cr);
        }
        ++i;  // past the sample that ends the run
    }
}

void draw_legend(cairo_t *cr, const Frame &f)
{
    double y = f.top + 20;
    const double x = f.width - f.right + 20;
    cairo().set_font_size(cr, 13);
    for (SampleRole role : {SampleRole::zeroth, SampleRole::used, SampleRole::spike, SampleRole::jump,
                            SampleRole::stitched}) {
        // Raised by 4 from the text's baseline, so the marker sits beside the middle of the
        // letters.
        draw_marker(cr, role, x, y - 4);
        cairo().set_source_rgb(cr, 0, 0, 0);
        text_at(cr, x + 14, y, style_of(role).label);
        y += 24;
    }
    // Same colour and width as in draw_fit; change them together.
    cairo().set_source_rgb(cr, 0.1, 0.6, 0.2);
    cairo().set_line_width(cr, 1.8);
    cairo().move_to(cr, x - 8, y - 4), cairo().line_to(cr, x + 8, y - 4), cairo().stroke(cr);
    cairo().set_source_rgb(cr, 0, 0, 0);
    text_at(cr, x + 14, y, "fitted slope");
}

Frame frame_for(const PixelView &v)
{
    Frame f;
    // Starts from sample 0 so that the minima and maxima below have real data to compare with; the
    // ramp must hold at least one sample.
    f.x0 = f.x1 = v.ramp[0].time;
    f.y0 = f.y1 = counts(v, v.ramp[0].value, v.ramp[0].time);
    for (const RampPoint &p : v.ramp) {
        const double y = counts(v, p.value, p.time), e = counts(v, p.err, p.time);
        f.x0 = std::min(f.x0, double(p.time)), f.x1 = std::max(f.x1, double(p.time));
        // The range takes in the ends of the error bars, not just the values, so the bars stay
        // inside the frame.
        f.y0 = std::min(f.y0, y - e), f.y1 = std::max(f.y1, y + e);
    }
    // Five per cent on each side: times 0 to 100 become -5 to 105. The floor of 1e-3 keeps the
    // range open when all the times or values are equal, where px and py would otherwise divide by
    // zero.
    const double padx = std::max((f.x1 - f.x0) * 0.05, 1e-3), pady = std::max((f.y1 - f.y0) * 0.05, 1e-3);
    f.x0 -= padx, f.x1 += padx, f.y0 -= pady, f.y1 += pady;
    return f;
}

}  // namespace

void plot_pixel(const PixelView &v, const std::string &png_path, bool overwrite)
{
    // Fixes the data range first, as everything drawn in the plot area is placed through it. Later
    // drawing covers earlier: the error bars lie under the fit line, and the markers on top of
    // both.
    const Frame f = frame_for(v);
    cairo_surface_t *surface = cairo().image_surface_create(CAIRO_FORMAT_RGB24, int(f.width), int(f.height));
    cairo_t *cr = cairo().create(surface);
    cairo().set_source_rgb(cr, 1, 1, 1);
    cairo().paint(cr);
    cairo().select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    draw_axes(cr, f);
    cairo().set_source_rgb(cr, 0.6, 0.6, 0.6);
    cairo().set_line_width(cr, 1.0);
    for (const RampPoint &p : v.ramp) {  // error bars
        const double y = counts(v, p.value, p.time), e = counts(v, p.err, p.time);
        cairo().move_to(cr, f.px(p.time), f.py(y - e)), cairo().line_to(cr, f.px(p.time), f.py(y + e));
        cairo().stroke(cr);
    }
    draw_fit(cr, f, v);
    for (size_t i = 0; i < v.ramp.size(); ++i)
        draw_marker(cr, v.roles[i], f.px(v.ramp[i].time), f.py(counts(v, v.ramp[i].value, v.ramp[i].time)));
    draw_legend(cr, f);
    cairo().set_source_rgb(cr, 0, 0, 0);
    cairo().set_font_size(cr, 15);
    text_at(cr, f.left, 26, v.path + ":  " + v.pixel.text() + " (" + v.pixel.other().text() + ")");
    cairo().set_font_size(cr, 13);
    text_at(cr, f.left, 48, "slope " + format("%.5g", v.fit.rate) + " +- " + format("%.3g", v.fit.rate_sigma) +
                                " counts/s,  " + std::to_string(v.fit.samp) + " samples used" +
                                (v.fitted_now ? " (fitted now)" : ""));

    // The context goes first, giving up its hold on the surface; publish_png then destroys the
    // surface itself, so it must not be used or destroyed after that call.
    cairo().destroy(cr);
    publish_png(surface, png_path, overwrite);
}

}  // namespace cli
