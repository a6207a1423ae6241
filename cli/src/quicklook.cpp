#include "quicklook.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "cridcalc/records.h"
#include "exposure_file.h"
#include "picture.h"

namespace cli {
namespace {

constexpr int LARGEST_SIDE = 1024;  // shown pixels, at most, along a side
constexpr int SMALLEST_SIDE = 384;  // small exposures are enlarged to about this

// What the map shows of a pixel, in rising order of precedence: a block of
// pixels shown as one takes the highest class among them.
enum class PixelClass { clean, spike, jump, no_good_sample };

struct Rgb {
    double r, g, b;
};

Rgb colour_of(PixelClass c)
{
    switch (c) {
    case PixelClass::spike: return {0.15, 0.35, 0.95};
    case PixelClass::jump: return {0.9, 0.1, 0.1};
    case PixelClass::no_good_sample: return {0, 0, 0};
    default: return {0.88, 0.88, 0.88};
    }
}

struct Planes {
    int rows = 0, cols = 0;
    std::vector<float> rate;           // counts per second
    std::vector<PixelClass> classes;
    long jumps = 0, spikes = 0, no_good = 0;
    const char *rate_unit = "counts/s";
};

// The slope as a rate, whatever the data units: SCI in counts is the slope
// times TIME.
float rate_of(const Results &res, Units units, int r, int c)
{
    const float sci = res.sci.at(r, c), time = res.time.at(r, c);
    if (units == Units::rate) return sci;
    return time > 0 ? sci / time : NAN;
}

Planes gather_planes(const std::string &path)
{
    const ResultFlags file = read_result_flags(path);
    if (!file.results) throw FileError(path, "holds no results; make them with cridcalc run first");
    Planes p;
    p.rows = file.union_of_flags.rows, p.cols = file.union_of_flags.cols;
    p.rate.resize(static_cast<size_t>(p.rows) * p.cols);
    p.classes.resize(p.rate.size());
    for (int r = 0; r < p.rows; ++r)
        for (int c = 0; c < p.cols; ++c) {
            const int16_t flags = file.union_of_flags.at(r, c);
            const bool jump = flags & CR_FLAG, spike = flags & SPIKE_FLAG, none = file.results->samp.at(r, c) == 0;
            p.jumps += jump, p.spikes += spike, p.no_good += none;
            const size_t i = static_cast<size_t>(r) * p.cols + c;
            p.classes[i] = none ? PixelClass::no_good_sample
                                : jump ? PixelClass::jump : spike ? PixelClass::spike : PixelClass::clean;
            p.rate[i] = rate_of(*file.results, file.settings.units, r, c);
        }
    return p;
}

// How many pixels of the file one shown pixel covers (reduce) or how many
// shown pixels one file pixel fills (enlarge); one of them is 1.
struct Scale {
    int reduce = 1, enlarge = 1;
    int shown(int pixels) const { return (pixels + reduce - 1) / reduce * enlarge; }
};

Scale scale_for(int rows, int cols)
{
    const int side = std::max(rows, cols);
    Scale s;
    if (side > LARGEST_SIDE) s.reduce = (side + LARGEST_SIDE - 1) / LARGEST_SIDE;
    else s.enlarge = std::max(1, SMALLEST_SIDE / side);
    return s;
}

// Mean of the finite rates in the block that shown pixel (y, x) covers.
float block_rate(const Planes &p, const Scale &s, int y, int x)
{
    double sum = 0;
    int n = 0;
    for (int r = y * s.reduce; r < std::min(p.rows, (y + 1) * s.reduce); ++r)
        for (int c = x * s.reduce; c < std::min(p.cols, (x + 1) * s.reduce); ++c) {
            const float v = p.rate[static_cast<size_t>(r) * p.cols + c];
            if (std::isfinite(v)) sum += v, ++n;
        }
    return n ? static_cast<float>(sum / n) : NAN;
}

// The slope panel's values, row after row of shown pixels: block means when
// blocks are shown as one. The stretch comes from these, not from single
// pixels, whose scatter block means do not have.
struct ShownRates {
    int rows = 0, cols = 0;
    std::vector<float> values;
    float at(int y, int x) const { return values[static_cast<size_t>(y) * cols + x]; }
};

ShownRates shown_rates(const Planes &p, const Scale &s)
{
    ShownRates shown;
    shown.rows = (p.rows + s.reduce - 1) / s.reduce, shown.cols = (p.cols + s.reduce - 1) / s.reduce;
    shown.values.reserve(static_cast<size_t>(shown.rows) * shown.cols);
    for (int y = 0; y < shown.rows; ++y)
        for (int x = 0; x < shown.cols; ++x) shown.values.push_back(block_rate(p, s, y, x));
    return shown;
}

PixelClass block_class(const Planes &p, const Scale &s, int y, int x)
{
    PixelClass top = PixelClass::clean;
    for (int r = y * s.reduce; r < std::min(p.rows, (y + 1) * s.reduce); ++r)
        for (int c = x * s.reduce; c < std::min(p.cols, (x + 1) * s.reduce); ++c)
            top = std::max(top, p.classes[static_cast<size_t>(r) * p.cols + c]);
    return top;
}

double grey_of(float v, std::pair<float, float> limits)
{
    if (!std::isfinite(v)) return -1;  // shown in colour, as no value
    const double span = limits.second - limits.first;
    return span > 0 ? std::clamp((v - limits.first) / span, 0.0, 1.0) : 0.5;
}

// Fills one shown pixel; row 0 at the bottom, as ds9 shows FITS images.
void fill_cell(cairo_t *cr, double left, double top, const Scale &s, int height, int y, int x, Rgb colour)
{
    cairo().set_source_rgb(cr, colour.r, colour.g, colour.b);
    cairo().rectangle(cr, left + x * s.enlarge, top + height - (y + 1) * s.enlarge, s.enlarge, s.enlarge);
    cairo().fill(cr);
}

// The page: two panels of width x height shown pixels with their axes, the
// colour bar and the legend. Margins, marks and text grow with the panels
// beyond 512 shown pixels a side, so that labels keep their size relative
// to the picture.
struct Layout {
    double unit = 1;
    int width = 0, height = 0;  // of each panel
    double margin = 0, top = 0, gap = 0, bar = 0, legend = 0, bottom = 0, tick = 0;

    Layout(int panel_width, int panel_height)
        : unit(std::max(1.0, std::max(panel_width, panel_height) / 512.0)), width(panel_width), height(panel_height),
          margin(90 * unit), top(60 * unit), gap(200 * unit), bar(18 * unit), legend(210 * unit),
          bottom(85 * unit), tick(5 * unit)
    {
    }
    int page_width() const { return static_cast<int>(margin + 2 * width + gap + legend); }
    int page_height() const { return static_cast<int>(top + height + bottom); }
    double map_left() const { return margin + width + gap; }
    double font(double size) const { return size * unit; }
};

// Tick values along an axis of that many pixels: 1 and the multiples of a
// round step, in the 1-based pixel numbers of FITS viewers.
std::vector<int> tick_values(int pixels)
{
    const int step = std::max(1, static_cast<int>(nice_step(pixels)));
    std::vector<int> values{1};
    for (int v = step; v <= pixels; v += step)
        if (v > 1) values.push_back(v);
    return values;
}

void line_between(cairo_t *cr, double x0, double y0, double x1, double y1)
{
    cairo().move_to(cr, x0, y0);
    cairo().line_to(cr, x1, y1);
    cairo().stroke(cr);
}

// X (the column) along the bottom and Y (the row) up the left of the panel
// at left, a tick at the centre of its pixel.
void draw_axes(cairo_t *cr, const Planes &p, const Scale &s, const Layout &l, double left)
{
    const double per_pixel = static_cast<double>(s.enlarge) / s.reduce, base = l.top + l.height;
    cairo().set_source_rgb(cr, 0, 0, 0);
    // The frame just outside the panel: its edge pixels stay in view.
    const double line = std::max(1.0, std::round(l.unit));
    cairo().set_line_width(cr, line);
    cairo().rectangle(cr, left - line / 2, l.top - line / 2, l.width + line, l.height + line);
    cairo().stroke(cr);
    cairo().set_font_size(cr, l.font(11));
    for (int x : tick_values(p.cols)) {
        const double at = left + (x - 0.5) * per_pixel;
        line_between(cr, at, base, at, base + l.tick);
        text_at(cr, at, base + l.tick + l.font(13), std::to_string(x), 0.5);
    }
    for (int y : tick_values(p.rows)) {
        const double at = base - (y - 0.5) * per_pixel;
        line_between(cr, left - l.tick, at, left, at);
        text_at(cr, left - l.tick - l.font(3), at + l.font(4), std::to_string(y), 1.0);
    }
    cairo().set_font_size(cr, l.font(13));
    text_at(cr, left + l.width / 2.0, base + l.tick + l.font(32), "X (column)", 0.5);
    cairo().save(cr);
    cairo().translate(cr, left - l.font(52), l.top + l.height / 2.0);
    cairo().rotate(cr, -M_PI / 2);
    text_at(cr, 0, 0, "Y (row)", 0.5);
    cairo().restore(cr);
}

// Round values between the limits, a round step apart, and the decimals
// that print them.
struct BarTicks {
    std::vector<double> values;
    int decimals = 0;
};

BarTicks bar_ticks(std::pair<float, float> limits)
{
    const double low = limits.first, high = limits.second;
    BarTicks ticks;
    if (!(high > low)) {
        ticks.values.push_back(low);
        ticks.decimals = 3;
        return ticks;
    }
    const double step = nice_step(high - low);
    ticks.decimals = std::max(0, -static_cast<int>(std::floor(std::log10(step) + 1e-9)));
    for (double k = std::ceil(low / step); k * step <= high + step * 1e-9; ++k)
        ticks.values.push_back(k * step + 0.0);  // + 0.0: no "-0"
    return ticks;
}

// The colour bar right of the slope panel: black at the low limit, white at
// the high one, round ticks labelled, the unit above it.
void draw_colour_bar(cairo_t *cr, const Planes &p, const Layout &l, std::pair<float, float> limits)
{
    const double bar_left = l.margin + l.width + 14 * l.unit;
    for (int i = 0; i < l.height; ++i) {
        const double g = 1.0 - static_cast<double>(i) / std::max(1, l.height - 1);
        cairo().set_source_rgb(cr, g, g, g);
        cairo().rectangle(cr, bar_left, l.top + i, l.bar, 1);
        cairo().fill(cr);
    }
    cairo().set_source_rgb(cr, 0, 0, 0);
    cairo().set_line_width(cr, std::max(1.0, l.unit));
    cairo().rectangle(cr, bar_left, l.top, l.bar, l.height);
    cairo().stroke(cr);
    cairo().set_font_size(cr, l.font(12));
    const BarTicks ticks = bar_ticks(limits);
    const double span = limits.second - limits.first, right = bar_left + l.bar;
    char label[48];
    for (double value : ticks.values) {
        const double at = span > 0 ? l.top + l.height - (value - limits.first) / span * l.height
                                   : l.top + l.height / 2.0;
        line_between(cr, right, at, right + l.tick, at);
        std::snprintf(label, sizeof label, "%.*f", ticks.decimals, value);
        text_at(cr, right + l.tick + 3 * l.unit, at + l.font(4), label);
    }
    text_at(cr, bar_left, l.top - l.font(8), p.rate_unit);
}

void draw_slope(cairo_t *cr, const ShownRates &shown, const Scale &s, const Layout &l,
                std::pair<float, float> limits)
{
    for (int y = 0; y < shown.rows; ++y)
        for (int x = 0; x < shown.cols; ++x) {
            const double g = grey_of(shown.at(y, x), limits);
            fill_cell(cr, l.margin, l.top, s, l.height, y, x, g < 0 ? Rgb{0.2, 0.6, 0.2} : Rgb{g, g, g});
        }
}

void draw_map(cairo_t *cr, const Planes &p, const Scale &s, const Layout &l)
{
    for (int y = 0; y < (p.rows + s.reduce - 1) / s.reduce; ++y)
        for (int x = 0; x < (p.cols + s.reduce - 1) / s.reduce; ++x)
            fill_cell(cr, l.map_left(), l.top, s, l.height, y, x, colour_of(block_class(p, s, y, x)));
    const double x = l.map_left() + l.width + 20 * l.unit, box = l.font(12);
    double y = l.top + l.font(14);
    cairo().set_font_size(cr, l.font(13));
    const std::pair<PixelClass, std::string> entries[] = {
        {PixelClass::jump, "with jumps: " + std::to_string(p.jumps)},
        {PixelClass::spike, "with spikes: " + std::to_string(p.spikes)},
        {PixelClass::no_good_sample, "no good sample: " + std::to_string(p.no_good)},
    };
    for (const auto &[cls, text] : entries) {
        const Rgb c = colour_of(cls);
        cairo().set_source_rgb(cr, c.r, c.g, c.b);
        cairo().rectangle(cr, x, y - box + l.font(2), box, box);
        cairo().fill(cr);
        cairo().set_source_rgb(cr, 0, 0, 0);
        text_at(cr, x + box + l.font(6), y, text);
        y += l.font(22);
    }
    text_at(cr, x, y + l.font(8), "of " + std::to_string(p.rows * static_cast<long>(p.cols)) + " pixels");
}

void draw_titles(cairo_t *cr, const Planes &p, const Scale &s, const Layout &l, const std::string &path)
{
    cairo().set_source_rgb(cr, 0, 0, 0);
    cairo().set_font_size(cr, l.font(15));
    std::string title = path + ": " + std::to_string(p.cols) + " x " + std::to_string(p.rows) +
                        " pixels (columns x rows)";
    if (s.reduce > 1) title += ", shown " + std::to_string(s.reduce) + " x " + std::to_string(s.reduce) + " as one";
    text_at(cr, l.margin, l.font(24), title);
    cairo().set_font_size(cr, l.font(13));
    text_at(cr, l.margin, l.top - l.font(8), "slope (zscale)");
    text_at(cr, l.map_left(), l.top - l.font(8), "rejections");
    cairo().set_font_size(cr, l.font(12));
    text_at(cr, l.margin, l.page_height() - l.font(12),
            "X, Y from 1 as FITS viewers show them; cridcalc inspect --xy X,Y prints one pixel");
}

}  // namespace

std::pair<float, float> zscale_limits(const std::vector<float> &values, double contrast)
{
    constexpr size_t samples_wanted = 1000;
    std::vector<float> sample;
    const size_t stride = std::max<size_t>(1, values.size() / samples_wanted);
    for (size_t i = 0; i < values.size(); i += stride)
        if (std::isfinite(values[i])) sample.push_back(values[i]);
    if (sample.empty()) return {0.0f, 1.0f};
    std::sort(sample.begin(), sample.end());
    const size_t n = sample.size();
    const float lowest = sample.front(), highest = sample.back();
    const double median = n % 2 ? sample[n / 2] : 0.5 * (sample[n / 2 - 1] + sample[n / 2]);
    // Fit value = a + b * (i - centre) to the sorted sample, rejecting points
    // beyond 2.5 sigma, while more than half of them remain.
    std::vector<bool> kept(n, true);
    const double centre = (n - 1) / 2.0;
    double slope = 0;
    for (int iteration = 0; iteration < 5; ++iteration) {
        double s = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
        for (size_t i = 0; i < n; ++i)
            if (kept[i]) {
                const double x = i - centre;
                s += 1, sx += x, sy += sample[i], sxx += x * x, sxy += x * sample[i];
            }
        const double det = s * sxx - sx * sx;
        if (s < n / 2.0 || det <= 0) break;
        slope = (s * sxy - sx * sy) / det;
        const double intercept = (sy - slope * sx) / s;
        double ss = 0;
        for (size_t i = 0; i < n; ++i)
            if (kept[i]) ss += std::pow(sample[i] - intercept - slope * (i - centre), 2);
        const double sigma = std::sqrt(ss / s);
        bool changed = false;
        for (size_t i = 0; i < n; ++i) {
            const bool keep = std::fabs(sample[i] - intercept - slope * (i - centre)) <= 2.5 * sigma;
            changed = changed || keep != kept[i];
            kept[i] = keep;
        }
        if (!changed) break;
    }
    const double half = slope / contrast * centre;
    float z1 = static_cast<float>(std::max<double>(lowest, median - half));
    float z2 = static_cast<float>(std::min<double>(highest, median + half));
    if (!(z2 > z1)) z1 = lowest, z2 = highest;
    return {z1, z2};
}

void write_quicklook(const std::string &result_path, const std::string &png_path, bool overwrite)
{
    const Planes p = gather_planes(result_path);
    const Scale s = scale_for(p.rows, p.cols);
    const Layout l(s.shown(p.cols), s.shown(p.rows));
    cairo_surface_t *surface = cairo().image_surface_create(CAIRO_FORMAT_RGB24, l.page_width(), l.page_height());
    cairo_t *cr = cairo().create(surface);
    cairo().set_source_rgb(cr, 1, 1, 1);
    cairo().paint(cr);
    cairo().select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo().set_antialias(cr, CAIRO_ANTIALIAS_NONE);
    const ShownRates shown = shown_rates(p, s);
    const std::pair<float, float> limits = zscale_limits(shown.values);
    draw_slope(cr, shown, s, l, limits);
    draw_map(cr, p, s, l);
    cairo().set_antialias(cr, CAIRO_ANTIALIAS_DEFAULT);
    draw_axes(cr, p, s, l, l.margin);
    draw_axes(cr, p, s, l, l.map_left());
    draw_colour_bar(cr, p, l, limits);
    draw_titles(cr, p, s, l, result_path);
    cairo().destroy(cr);
    publish_png(surface, png_path, overwrite);
}

}  // namespace cli
