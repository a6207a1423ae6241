/*
 * Works out from the screened headers where each plane of an exposure lies and how it is to be
 * read. scan_exposure takes the settings and result keywords from the primary header; a
 * LayoutBuilder then describes the extensions, gives them roles, decodes the compressed planes and
 * fills the layout from cubes or from one extension per read. Roles must be known before decoding,
 * and decoding done before a PlaneAt is made, since the PlaneAt of a compressed plane points to
 * its decoded copy. The size taken from SCI is what the other planes are held against.
 */
#include "layout.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>
#include <optional>
#include <utility>


namespace files {
namespace {

std::string bitpix_name(int bitpix)
{
    switch (bitpix) {
    case FLOAT_IMG: return "32-bit float";
    case SHORT_IMG: return "16-bit integer";
    case BYTE_IMG: return "8-bit integer";
    case LONG_IMG: return "32-bit integer";
    case LONGLONG_IMG: return "64-bit integer";
    case DOUBLE_IMG: return "64-bit float";
    default: return "BITPIX " + std::to_string(bitpix);
    }
}

// An image's storage, as the screened header gives it (a compressed image's
// from its Z cards).
struct ImageShape {
    int bitpix = 0, naxis = 0;
    int64_t naxes[3] = {0, 0, 0};
    double bscale = 1.0, bzero = 0.0;
    bool compressed = false;

    bool unscaled() const { return bscale == 1.0 && bzero == 0.0; }
    // FITS has no unsigned 16-bit type, so the words are stored signed and shifted: stored -32768
    // stands for 0 and 32767 for 65535.
    bool unsigned_words() const { return bitpix == SHORT_IMG && bscale == 1.0 && bzero == 32768.0; }
    // Signed bytes, stored as FITS stores them: unsigned, with BZERO -128.
    bool signed_bytes() const { return bitpix == BYTE_IMG && bscale == 1.0 && bzero == -128.0; }
};

// A scaling keyword's value; one that is no number is refused, since
// CFITSIO and a straight read could take it differently.
double scaling(const InputFits &in, const ScreenedHdu &h, const char *key, double absent)
{
    if (!h.has(key)) return absent;
    const auto v = h.numeric(key);
    if (!v || !std::isfinite(*v))
        in.fail("HDU " + std::to_string(h.number) + " has a " + key + " that is not a finite number");
    return *v;
}

ImageShape image_shape(const InputFits &in, const ScreenedHdu &h)
{
    ImageShape s;
    s.compressed = h.kind == HduKind::compressed_image;
    // The plain BITPIX and NAXIS cards of a compressed image describe the binary table that holds
    // its tiles; the image's own are ZBITPIX, ZNAXIS and ZNAXISn. BSCALE and BZERO are read under
    // their plain names in both cases.
    const std::string z = s.compressed ? "Z" : "";
    s.bitpix = static_cast<int>(h.numeric(z + "BITPIX").value_or(0));
    s.naxis = static_cast<int>(h.numeric(z + "NAXIS").value_or(0));
    // FITS puts the fastest axis first, so naxes[0] is columns, naxes[1] rows and naxes[2] the
    // reads of a cube. Lengths past the third are dropped, but naxis keeps the true count, by
    // which such images are refused later.
    for (int a = 0; a < std::min(s.naxis, 3); ++a)
        s.naxes[a] = static_cast<int64_t>(h.numeric(z + "NAXIS" + std::to_string(a + 1)).value_or(0));
    s.bscale = scaling(in, h, "BSCALE", 1.0);
    s.bzero = scaling(in, h, "BZERO", 0.0);
    return s;
}

// The stored type as a user would name it: scaled integers are not floats.
std::string type_found(const ImageShape &s)
{
    // A negative BITPIX is a floating type, named without regard to its scaling.
    if (s.bitpix < 0 || s.unscaled()) return bitpix_name(s.bitpix);
    // The unsigned offset is half the type's range: 2^15 = 32768 for 16 bits, 2^31 for 32 bits.
    // 8-bit integers are left out because FITS stores them unsigned already.
    if (s.bscale == 1.0 && s.bitpix > 8 && s.bzero == std::ldexp(1.0, s.bitpix - 1))
        return "unsigned " + bitpix_name(s.bitpix);
    return bitpix_name(s.bitpix) + " scaled by BSCALE/BZERO";
}

// Flags and sample counts are 16-bit words: 8- or 16-bit integers, signed
// or unsigned as FITS writers store them (BZERO 32768 for unsigned words,
// -128 for signed bytes). Values are floats of any storage, converted.
bool is_flag_plane(const std::string &name) { return name == "DQ" || name == "SAMP"; }
bool type_fits(const std::string &name, const ImageShape &s)
{
    // 16-bit words with BZERO 32768 pass, but with BSCALE 0.5 they do not, since a scaled value
    // need not be a whole word of flags.
    if (is_flag_plane(name)) return (s.bitpix == SHORT_IMG && (s.unscaled() || s.unsigned_words())) ||
                                    (s.bitpix == BYTE_IMG && (s.unscaled() || s.signed_bytes()));
    return true;
}

std::string label(const InputHdu &h) { return h.name + "," + std::to_string(h.ver); }

std::optional<ReadPlane> read_plane_named(const std::string &name)
{
    // The index in READ_PLANE_NAMES becomes the enum value, so the names must stay in the order of
    // ReadPlane.
    for (int p = 0; p < READ_PLANES; ++p)
        if (name == READ_PLANE_NAMES[p]) return static_cast<ReadPlane>(p);
    return std::nullopt;
}

// N is deduced from the array, so the search covers a list of names whatever its length; -1 means
// the name is not in it.
template <size_t N>
int index_named(const char *const (&names)[N], const std::string &name)
{
    for (size_t p = 0; p < N; ++p)
        if (name == names[p]) return static_cast<int>(p);
    return -1;
}

// An extension seen while scanning: shape of an image, or a table; of a
// compressed image, also its decoded copy's HDU and storage.
struct Extension {
    InputHdu hdu;
    ImageShape shape;
    bool image = false;
    bool has_ver = false;
    // A null file means there is no decoded copy and the plane is read from the input itself.
    DecodedImages::Place plain{nullptr, nullptr};
    ImageShape plain_shape;
};

Extension describe_extension(const InputFits &in, const ScreenedHdu &h)
{
    Extension e;
    e.hdu.hdu = h.number;
    // An extension without EXTNAME gets an empty name, and case and trailing blanks make no
    // difference to the comparisons that follow.
    e.hdu.name = upper(h.text("EXTNAME").value_or(""));
    if (h.has("EXTVER")) {
        const auto ver = h.numeric("EXTVER");
        if (!ver) in.fail("HDU " + std::to_string(h.number) + " has an EXTVER that is not a number");
        // The upper limit also keeps the cast to int below in range.
        if (*ver != std::floor(*ver) || *ver < 0 || *ver > 1e9)
            in.fail("HDU " + std::to_string(h.number) + " has EXTVER " + std::to_string(*ver) +
                    ", not a whole number 0 or above");
        e.hdu.ver = static_cast<int>(*ver);
        // Remembered apart from ver, because reads stored one per extension need an EXTVER that is
        // really written, and a written 0 marks a result.
        e.has_ver = true;
    }
    e.hdu.head = h.head, e.hdu.data = h.data, e.hdu.end = h.end;
    e.image = h.kind == HduKind::image || h.kind == HduKind::compressed_image;
    e.hdu.compressed = h.kind == HduKind::compressed_image;
    // -1 marks an extension that is no image, and so matches none of the axis counts tested later.
    e.hdu.naxis = -1;
    if (e.image) {
        e.shape = image_shape(in, h);
        e.hdu.naxis = e.shape.naxis;
    }
    return e;
}

// How a plane of this storage is read into memory (float values, or
// 16-bit words for flags).
PlaneAt plane_at(const Extension &e, int64_t index, bool flags)
{
    PlaneAt at;
    at.hdu = e.hdu.hdu, at.index = index, at.data = e.hdu.data;
    // at.hdu keeps the number in the input file, while the data offset and decoded_hdu are those
    // of the decoded copy.
    if (e.plain.file) at.decoded = e.plain.file, at.decoded_hdu = e.plain.hdu->number, at.data = e.plain.hdu->data;
    // The storage that counts is that of the copy which will be read, not that of the compressed
    // original.
    const ImageShape &s = e.plain.file ? e.plain_shape : e.shape;
    if (flags) {
        // Only 16-bit flags can be taken from the file as they lie; 8-bit ones need converting to
        // words.
        at.straight = !s.compressed && s.bitpix == SHORT_IMG;
        at.unsigned_offset = s.unsigned_words();
        at.datatype = s.unsigned_words() ? TUSHORT : TSHORT;
    } else {
        // Scaled values or another BITPIX, such as 64-bit floats, need converting, so only
        // unscaled 32-bit floats are read straight.
        at.straight = !s.compressed && s.bitpix == FLOAT_IMG && s.unscaled();
        at.datatype = TFLOAT;
    }
    return at;
}

class LayoutBuilder {
public:
    LayoutBuilder(const InputFits &in, ExposureLayout &layout) : in_(in), layout_(layout) {}

    void scan()
    {
        for (const ScreenedHdu &h : in_.hdus()) {
            // The primary HDU is no extension: scan_exposure reads its keywords apart from this.
            if (h.number == 1) continue;
            extensions_.push_back(describe_extension(in_, h));
            // Only a binary table counts. An ASCII table named TIME has another kind and is passed
            // over.
            if (h.kind == HduKind::binary_table && extensions_.back().hdu.name == "TIME") {
                if (time_table_) refuse_second_time(time_table_, h.number);
                time_table_ = h.number;
            }
        }
        // A second pass, because classify stores the addresses of elements in the maps and a
        // push_back could move them. extensions_ must not grow after this.
        for (Extension &e : extensions_) classify(e);
        // A TIME table and a TIME image exclude each other, whichever comes first; min and max put
        // the lower HDU number first in the message.
        if (time_table_)
            for (const Extension &e : extensions_)
                if (e.hdu.role == HduRole::read_plane && e.hdu.plane == ReadPlane::time)
                    refuse_second_time(std::min(e.hdu.hdu, time_table_), std::max(e.hdu.hdu, time_table_));
        // Decoding chooses its images by role, so it has to follow the classification.
        decode_compressed_planes();
    }

    void build()
    {
        // An exposure is stored one way or the other, so planes in both maps are refused before
        // either is built.
        if (!cubes_.empty() && !per_read_.empty())
            in_.fail("mixes cubes (" + label(cubes_.begin()->second->hdu) + " has 3 axes) with reads stored one per "
                     "extension (" + label(per_read_.begin()->second->hdu) + ")");
        if (!cubes_.empty()) build_cube();
        else build_per_read();
        // This and find_truth compare sizes with the rows and columns that building the planes has
        // just set.
        check_results_and_reads();
        find_truth();
        // Copied last, so that the list includes the role read_time_table may have given the TIME
        // table.
        for (const Extension &e : extensions_) layout_.extensions.push_back(e.hdu);
    }

private:
    // The compressed images among the planes, decoded by the helper before
    // any is read.
    void decode_compressed_planes()
    {
        // images and decoded grow together, so places[i] below belongs to decoded[i].
        std::vector<CompressedImage> images;
        std::vector<Extension *> decoded;
        for (Extension &e : extensions_)
            if (e.hdu.compressed && (e.hdu.role != HduRole::other || is_truth_plane(e))) {
                images.push_back({&in_.hdus()[static_cast<size_t>(e.hdu.hdu - 1)], label(e.hdu)});
                decoded.push_back(&e);
            }
        if (images.empty()) return;
        // The planes' decoded pointers come from these places, so the layout keeps the decoded
        // images along with the planes.
        layout_.decoded = decode_images(in_, images);
        for (size_t i = 0; i < decoded.size(); ++i) {
            decoded[i]->plain = layout_.decoded->places[i];
            decoded[i]->plain_shape = image_shape(*decoded[i]->plain.file, *decoded[i]->plain.hdu);
        }
    }

    // classify gives truth planes no role of their own, so they are recognised by name and shape.
    static bool is_truth_plane(const Extension &e)
    {
        return e.image && e.hdu.naxis == 2 && index_named(TRUTH_PLANE_NAMES, e.hdu.name) >= 0;
    }

    // The times of the reads come from one extension TIME: an image (or
    // one per read) or a table, never both.
    [[noreturn]] void refuse_second_time(int first, int second) const
    {
        in_.fail("duplicated extension TIME (HDUs " + std::to_string(first) + " and " + std::to_string(second) +
                 "): the times of the reads come from one TIME image, per read or cube, or one TIME table");
    }

    void classify(Extension &e)
    {
        const auto plane = read_plane_named(e.hdu.name);
        const bool variance = index_named(VARIANCE_PLANE_NAMES, e.hdu.name) >= 0;
        // Tables and images of other names stay without a role; they are listed in the layout but
        // not read as planes here.
        if (!e.image || (!plane && e.hdu.name != "SAMP" && !variance)) return;
        // An EXTVER of 0 must be written to count; a missing one does not make a result plane.
        if (e.has_ver && e.hdu.ver == 0) {
            // A read plane's name that is not also a result's is ignored at EXTVER 0.
            if (index_named(RESULT_PLANE_NAMES, e.hdu.name) < 0 && !variance) return;
            e.hdu.role = HduRole::result_plane;
            add(results_, e);
            return;
        }
        if (!plane) return;  // SAMP beside the reads: not the layer's
        // Three axes make a cube, as does a TIME with one axis, which holds the times of all the
        // reads. Neither needs an EXTVER, so this comes before the test for one.
        if (e.hdu.naxis == 3 || (e.hdu.naxis == 1 && *plane == ReadPlane::time)) {
            e.hdu.role = HduRole::read_plane, e.hdu.plane = *plane;
            add(cubes_, e);
            return;
        }
        if (e.hdu.naxis != 2)
            in_.fail("extension " + label(e.hdu) + " has " + std::to_string(e.hdu.naxis) +
                     " axes, not 2 (one read) or 3 (a cube of reads)");
        if (!e.has_ver)
            in_.fail("extension " + e.hdu.name + " (HDU " + std::to_string(e.hdu.hdu) + ") has no EXTVER: reads need "
                     "EXTVER, 1 for the last read to N for the zeroth read");
        // The role is set before add, because add checks the storage type of read planes only.
        // Result planes have theirs checked in check_results_and_reads.
        e.hdu.role = HduRole::read_plane, e.hdu.plane = *plane;
        add(per_read_, e);
    }

    using Keyed = std::map<std::pair<std::string, int>, const Extension *>;
    void add(Keyed &into, const Extension &e)
    {
        // emplace leaves an existing entry in place, so on a duplicate the iterator gives the
        // earlier extension, which the refusal names first.
        const auto [it, fresh] = into.emplace(std::make_pair(e.hdu.name, e.hdu.ver), &e);
        if (!fresh)
            in_.fail("duplicated extension " + label(e.hdu) + " (HDUs " + std::to_string(it->second->hdu.hdu) + " and " +
                     std::to_string(e.hdu.hdu) + ")");
        if (e.hdu.role == HduRole::read_plane) check_type(e);
    }

    void check_type(const Extension &e) const
    {
        if (!type_fits(e.hdu.name, e.shape))
            in_.fail("extension " + label(e.hdu) + " holds " + type_found(e.shape) + " data, not " +
                     (is_flag_plane(e.hdu.name) ? "8- or 16-bit integer flags" : "numbers"));
    }

    const Extension *find(const Keyed &in, const std::string &name) const
    {
        // Keys sort by name, then EXTVER, so the first match is the one with the lowest EXTVER.
        for (const auto &[k, e] : in)
            if (k.first == name) return e;
        return nullptr;
    }

    void set_size(int64_t rows, int64_t cols, int64_t reads)
    {
        // A missing axis length was read as 0, so an SCI with fewer axes than needed is refused
        // here too.
        if (rows < 1 || cols < 1) in_.fail("the SCI images are empty");
        if (reads > 32767) in_.fail(std::to_string(reads) + " reads: more than the 32767 an exposure can have");
        layout_.rows = rows, layout_.cols = cols, layout_.reads = reads;
    }

    void expect_size(const Extension &e, const std::string &what) const
    {
        if (e.shape.naxes[1] != layout_.rows || e.shape.naxes[0] != layout_.cols)
            in_.fail("extension " + label(e.hdu) + " is " + std::to_string(e.shape.naxes[1]) + " x " +
                     std::to_string(e.shape.naxes[0]) + " but " + what + " is " + std::to_string(layout_.rows) + " x " +
                     std::to_string(layout_.cols) + ": reads of different sizes");
    }

    void build_cube()
    {
        layout_.cube = true;
        const Extension *sci = find(cubes_, "SCI");
        if (!sci || sci->hdu.naxis != 3) in_.fail("a cube exposure needs SCI as a 3-D image");
        set_size(sci->shape.naxes[1], sci->shape.naxes[0], sci->shape.naxes[2]);
        for (int p = 0; p < READ_PLANES; ++p) {
            const Extension *e = find(cubes_, READ_PLANE_NAMES[p]);
            // Only TIME may be missing, and only when a table stands in for it. The times then go
            // to read_times, and this plane's list stays empty.
            if (!e && p == static_cast<int>(ReadPlane::time) && time_table_) {
                read_time_table();
                continue;
            }
            if (!e) in_.fail(std::string("missing extension ") + READ_PLANE_NAMES[p] + " (a 3-D image of every read)");
            // Only TIME can have one axis here, as classify lets no other such image into the
            // cubes.
            if (e->hdu.naxis == 1) {
                read_time_vector(*e);
                continue;
            }
            expect_size(*e, "SCI");
            if (e->shape.naxes[2] != layout_.reads)
                in_.fail("extension " + label(e->hdu) + " holds " + std::to_string(e->shape.naxes[2]) + " reads, SCI " +
                         std::to_string(layout_.reads));
            // Reads follow the third axis of the cube: k = 0 is its first layer, and the flags go
            // to DQ alone.
            for (int64_t k = 0; k < layout_.reads; ++k)
                layout_.planes[p].push_back(plane_at(*e, k, p == static_cast<int>(ReadPlane::dq)));
        }
    }

    void check_time_count(int64_t n, const std::string &what) const
    {
        if (n != layout_.reads)
            in_.fail(what + " holds " + std::to_string(n) + " times for " + std::to_string(layout_.reads) + " reads");
    }

    void read_time_vector(const Extension &e)
    {
        check_time_count(e.shape.naxes[0], "extension " + label(e.hdu));
        const PlaneAt at = plane_at(e, 0, false);
        // A compressed vector is read from its decoded copy, so both the file and the HDU come
        // from the PlaneAt.
        const InputFits &from = file_of(in_, at);
        from.move_to(hdu_of(at));
        layout_.read_times.resize(static_cast<size_t>(layout_.reads));
        // CFITSIO counts pixels from 1.
        LONGLONG first = 1;
        int status = 0;
        float undefined = NAN;  // a time equal to BLANK
        int any_undefined = 0;
        fits_read_pixll(from.handle(), TFLOAT, &first, layout_.reads, &undefined, layout_.read_times.data(),
                        &any_undefined, &status);
        from.check(status, "cannot read the TIME vector");
    }

    // The column TIME of the table TIME: one value per row, one row per read.
    void read_time_table()
    {
        // The calls below work on CFITSIO's current HDU, so the move comes first.
        in_.move_to(time_table_);
        int column = 0, status = 0, type = 0;
        long rows = 0, repeat = 0, width = 0;
        char name[] = "TIME";
        fits_get_colnum(in_.handle(), CASEINSEN, name, &column, &status);
        if (status) fits_clear_errmsg(), in_.fail("the TIME table has no TIME column");
        fits_get_coltype(in_.handle(), column, &type, &repeat, &width, &status);
        in_.check(status, "cannot read the TIME table");
        // CFITSIO gives a column of variable-length arrays a negative type.
        if (type < 0 || type == TSTRING || type == TLOGICAL || type == TBIT)
            in_.fail("the TIME table's TIME column holds no numbers");
        if (repeat != 1)
            in_.fail("the TIME table's TIME column holds " + std::to_string(repeat) +
                     " values per row, not one time per read");
        fits_get_num_rows(in_.handle(), &rows, &status);
        in_.check(status, "cannot read the TIME table");
        // Compared before the read, so that the buffer sized by the number of reads matches the
        // rows of the table.
        check_time_count(rows, "the TIME table");
        layout_.read_times.resize(static_cast<size_t>(layout_.reads));
        float undefined = NAN;  // a time equal to TNULL
        int any_undefined = 0;
        fits_read_col(in_.handle(), TFLOAT, column, 1, 1, layout_.reads, &undefined, layout_.read_times.data(),
                      &any_undefined, &status);
        in_.check(status, "cannot read the TIME column");
        // The role is given only once the table has been used. In an exposure stored one extension
        // per read this function is not called, and the table keeps its first role.
        for (Extension &e : extensions_)
            if (e.hdu.hdu == time_table_) e.hdu.role = HduRole::read_plane, e.hdu.plane = ReadPlane::time;
    }

    // A file cut after a whole HDU reads as one that lacks the rest: the
    // plane missing is the one that would follow its last HDU, a plane of
    // the same read written before it.
    std::string cut_before(ReadPlane missing, int ver) const
    {
        // extensions_ cannot be empty here: build_per_read has found SCI,1 before it calls this.
        const Extension &last = extensions_.back();
        // Bytes past the last HDU speak against a cut, as does a last HDU that is not an earlier
        // plane of the same read. The message then gets no hint.
        if (last.hdu.hdu != in_.hdus().back().number || last.hdu.role != HduRole::read_plane || last.hdu.ver != ver ||
            last.hdu.plane >= missing || in_.size() > in_.hdus().back().end)
            return "";
        return " (the file ends after HDU " + std::to_string(last.hdu.hdu) + ": is it truncated?)";
    }

    void build_per_read()
    {
        int reads = 0;
        // The highest EXTVER gives the number of reads, and gaps show up below: versions 1 and 3
        // make three reads, so SCI,2 is reported missing.
        for (const auto &[k, e] : per_read_) reads = std::max(reads, k.second);
        // A file that holds only EXTVER 0 planes and is not marked as processed gets a message
        // about numbering, more useful than the general one that follows.
        if (reads == 0 && !results_.empty() && !layout_.processed)
            in_.fail("reads are numbered from EXTVER 1 (the last read); EXTVER 0 is kept for result planes");
        if (reads == 0) in_.fail("no SCI, ERR, DQ or TIME extensions: not an exposure file");
        const Extension *first = per_read_.count({"SCI", 1}) ? per_read_.at({"SCI", 1}) : nullptr;
        if (!first) in_.fail("missing extension SCI,1");
        set_size(first->shape.naxes[1], first->shape.naxes[0], reads);
        for (int p = 0; p < READ_PLANES; ++p)
            for (int64_t k = 0; k < reads; ++k) {
                // k counts from the zeroth read to the last and EXTVER the other way: of three
                // reads, k = 0 is EXTVER 3 and k = 2 is EXTVER 1. The planes so end up in the
                // order a cube gives them.
                const int ver = static_cast<int>(reads - k);
                const auto it = per_read_.find({READ_PLANE_NAMES[p], ver});
                if (it == per_read_.end())
                    in_.fail(std::string("missing extension ") + READ_PLANE_NAMES[p] + "," + std::to_string(ver) +
                             cut_before(static_cast<ReadPlane>(p), ver));
                expect_size(*it->second, "SCI,1");
                layout_.planes[p].push_back(plane_at(*it->second, 0, p == static_cast<int>(ReadPlane::dq)));
            }
    }

    // Result planes belong to a processed file only, never beside reads of
    // a file that does not say it was processed.
    void check_results_and_reads()
    {
        if (results_.empty()) return;
        if (!layout_.processed)
            in_.fail("has " + label(results_.begin()->second->hdu) + " beside its reads: EXTVER 0 is kept for the "
                     "result planes of a processed file, and reads are numbered from EXTVER 1 (the last read)");
        for (const auto &[k, e] : results_) {
            if (e->hdu.naxis != 2) in_.fail("extension " + label(e->hdu) + " is not a 2-D image");
            check_type(*e);
            expect_size(*e, "SCI");
            // classify admits only result and variance names to results_, so a name that is not a
            // result's is in the variance list and its index cannot be -1. A name in both lists
            // would count as a result.
            const int result = index_named(RESULT_PLANE_NAMES, k.first);
            if (result >= 0)
                layout_.results[static_cast<size_t>(result)] = plane_at(*e, 0, is_flag_plane(k.first));
            else
                layout_.variances[static_cast<size_t>(index_named(VARIANCE_PLANE_NAMES, k.first))] = plane_at(*e, 0, false);
        }
    }

    // The truth planes of a simulation, when every one is there with the
    // exposure's size; otherwise the file has no truth.
    void find_truth()
    {
        std::array<PlaneAt, TRUTH_PLANES> truth{};
        for (const Extension &e : extensions_) {
            // EXTVER plays no part here. An extension that does not fit is skipped rather than
            // refused, since a file without truth is still an exposure.
            const int i = index_named(TRUTH_PLANE_NAMES, e.hdu.name);
            if (i < 0 || !e.image || e.hdu.naxis != 2 || e.shape.naxes[1] != layout_.rows ||
                e.shape.naxes[0] != layout_.cols)
                continue;
            // Planes 1 and 3 of the truth are read as flags. type_fits judges by name, so they
            // borrow the name DQ to get the flags' storage test.
            const bool flags = i == 1 || i == 3;
            if (flags && !type_fits("DQ", e.shape)) continue;
            // If a name occurs twice, the later extension that fits replaces the earlier one.
            truth[static_cast<size_t>(i)] = plane_at(e, 0, flags);
        }
        // HDUs count from 1, so hdu 0 marks a place that was not filled. One gap is enough to
        // leave layout_.truth untouched.
        if (std::none_of(truth.begin(), truth.end(), [](const PlaneAt &p) { return p.hdu == 0; })) layout_.truth = truth;
    }

    const InputFits &in_;
    ExposureLayout &layout_;
    std::vector<Extension> extensions_;
    Keyed per_read_, cubes_, results_;
    int time_table_ = 0;
};

}  // namespace

// Every result plane must be there; the variances are not asked for.
bool ExposureLayout::has_results() const
{
    return std::none_of(results.begin(), results.end(), [](const PlaneAt &p) { return p.hdu == 0; });
}

// find_truth sets all the planes or none, so the first one answers for the rest.
bool ExposureLayout::has_truth() const { return truth[0].hdu != 0; }

ExposureLayout scan_exposure(const InputFits &in)
{
    ExposureLayout layout;
    // Settings and result keywords are read from the current HDU, so the primary must be it. Both
    // come before the builder, which consults layout.processed.
    in.move_to(1);
    layout.settings = read_settings(in);
    // One result keyword is enough to mark the file as processed, whatever its value.
    layout.processed = std::any_of(std::begin(RESULT_KEYWORDS), std::end(RESULT_KEYWORDS),
                                   [&](const char *name) { return in.text_key(name).has_value(); });
    // A processed file without the keyword counts as one whose step was performed.
    if (layout.processed) layout.step_performed = in.logical_key(key::step_performed).value_or(true);
    layout.file_size = in.size();
    LayoutBuilder builder(in, layout);
    builder.scan();
    builder.build();
    return layout;
}

// Looks through the raw cards of the primary header without the screen or CFITSIO. FITS headers
// come in blocks of 2880 bytes, 36 cards of 80 each. The limit of 10000 blocks, 28.8 million
// bytes, bounds the search in content that has no END, and content that ends before a full block
// gives false.
bool carries_result_keywords(InputBytes &bytes)
{
    constexpr int64_t block = 2880, card = 80, most_blocks = 10000;
    char cards[block];
    for (int64_t b = 0; b < most_blocks && bytes.read(b * block, cards, block); ++b)
        for (int64_t at = 0; at < block; at += card) {
            std::string name(cards + at, 8);
            // The keyword fills the first 8 columns, padded with blanks. For a wholly blank one
            // find_last_not_of gives npos, which plus 1 wraps to 0, so the name becomes empty.
            name.erase(name.find_last_not_of(' ') + 1);
            if (name == "END") return false;
            // A value card has '=' in its ninth column; without it the same name only begins a
            // commentary card and does not count.
            for (const char *result : RESULT_KEYWORDS)
                if (name == result && cards[at + 8] == '=') return true;
        }
    return false;
}

}  // namespace files
