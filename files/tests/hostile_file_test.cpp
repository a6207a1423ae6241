// Files built on purpose, byte by byte, against the file layer: HDUs whose
// place only the full FITS sizing rules give (random groups, a table's heap
// without rows, " END"), or that CFITSIO would place otherwise than FITS
// does ("END   !", "GROUPS = T junk", an extension type FITS does not
// define), integer planes with BLANK, a second TIME, outputs
// that are no regular file, threads the system will not start. Each is
// read the way FITS readers read it, or refused with one line naming the
// file and the status code its kind of refusal has; none crashes, and no
// output replaces what it should not.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "cridcalc/files.h"

namespace {

namespace fs = std::filesystem;

// Assembles FITS files in memory from cards and big-endian data, so that one card or one HDU can
// be odd while the rest stays regular. The builders lead from card() through image() and
// read_planes() to exposure(); tables of cases alter that exposure and the fixture writes it into
// a fresh folder. open_and_close(), run() and plane() then take the file through the C interface
// and hand back a status, a text or samples to compare. Cases pick HDUs and cards by position, so
// the order in which the builders add them must hold.
constexpr int64_t READS = 3, ROWS = 2, COLS = 3, PIXELS = ROWS * COLS;

// FITS headers and data fill whole blocks of 2880 bytes. The outer remainder keeps a full block
// from gaining another: 2960 bytes get 2800 more, 5760 get none.
std::string padded(std::string bytes, char fill)
{
    bytes.append((2880 - bytes.size() % 2880) % 2880, fill);
    return bytes;
}

// Adding 80 blanks before the cut gives exactly 80 characters for short, empty and overlong text
// alike.
std::string card(const std::string &text) { return (text + std::string(80, ' ')).substr(0, 80); }

std::string value_card(const std::string &key, const std::string &value)
{
    char text[81];  // strings from column 11, numbers and logicals ending in column 30
    std::snprintf(text, sizeof text, value[0] == '\'' ? "%-8s= %-20s" : "%-8s= %20s", key.c_str(), value.c_str());
    return card(text);
}

std::string value_card(const std::string &key, long long value) { return value_card(key, std::to_string(value)); }

// One HDU: its cards (END added) and its data (padded).
struct Hdu {
    std::vector<std::string> cards;
    std::string data;

    // An HDU without data ends with its header block; padding gives zero bytes after data, but
    // blanks after cards, as FITS asks.
    std::string bytes() const
    {
        std::string head;
        for (const std::string &c : cards) head += c;
        return padded(head + card("END"), ' ') + (data.empty() ? "" : padded(data, '\0'));
    }
};

// Big-endian bytes of values of type T.
template <typename T>
std::string big_endian(const std::vector<T> &values)
{
    std::string bytes;
    for (T v : values) {
        unsigned char b[sizeof(T)];
        std::memcpy(b, &v, sizeof(T));
        // Taking the bytes from last to first gives big-endian order on a little-endian host: the
        // int16_t 5 becomes 00 05.
        for (size_t i = sizeof(T); i-- > 0;) bytes += static_cast<char>(b[i]);
    }
    return bytes;
}

Hdu primary(std::vector<std::string> extra = {})
{
    Hdu h{{value_card("SIMPLE", "T"), value_card("BITPIX", 8), value_card("NAXIS", 0), value_card("EXTEND", "T"),
           value_card("DATAUNIT", "'COUNTS'")},
          ""};
    h.cards.insert(h.cards.end(), extra.begin(), extra.end());
    return h;
}

// With two axes the cards have fixed places that the cases rely on: XTENSION is 0, NAXIS1 and
// NAXIS2 are 3 and 4, EXTNAME is 7 and EXTVER is 8, the last one unless extra cards follow. A
// negative ver leaves EXTVER out.
Hdu image(const std::string &name, int ver, int bitpix, const std::vector<long long> &axes, std::string data,
          std::vector<std::string> extra = {})
{
    Hdu h{{value_card("XTENSION", "'IMAGE   '"), value_card("BITPIX", bitpix), value_card("NAXIS", static_cast<long long>(axes.size()))},
          std::move(data)};
    for (size_t a = 0; a < axes.size(); ++a) h.cards.push_back(value_card("NAXIS" + std::to_string(a + 1), axes[a]));
    h.cards.push_back(value_card("PCOUNT", 0));
    h.cards.push_back(value_card("GCOUNT", 1));
    h.cards.push_back(value_card("EXTNAME", "'" + name + "'"));
    if (ver >= 0) h.cards.push_back(value_card("EXTVER", ver));
    h.cards.insert(h.cards.end(), extra.begin(), extra.end());
    return h;
}

// Read `ver` of a per-read exposure: SCI = 10 x ver, ERR 1, DQ 0, TIME.
std::vector<Hdu> read_planes(int ver)
{
    // EXTVER runs against time: ver 1 has TIME 30 and SCI 90, ver 3 has TIME 10 and SCI 30. So ver
    // 1 is the last read in time, which the C interface counts as read READS - 1.
    const float t = static_cast<float>(10 * (READS + 1 - ver));
    return {image("SCI", ver, -32, {COLS, ROWS}, big_endian(std::vector<float>(PIXELS, 3.0f * t))),
            image("ERR", ver, -32, {COLS, ROWS}, big_endian(std::vector<float>(PIXELS, 1.0f))),
            image("DQ", ver, 16, {COLS, ROWS}, big_endian(std::vector<int16_t>(PIXELS, 0))),
            image("TIME", ver, -32, {COLS, ROWS}, big_endian(std::vector<float>(PIXELS, t)))};
}

// Gives 13 HDUs: the primary, then SCI, ERR, DQ and TIME of each ver. Index i here is HDU i + 1 in
// the refusals, which count from 1; ver 1 takes indices 1 to 4, ver 2 takes 5 to 8 and ver 3 takes
// 9 to 12.
std::vector<Hdu> exposure(Hdu first = primary())
{
    std::vector<Hdu> hdus = {std::move(first)};
    for (int ver = 1; ver <= READS; ++ver)
        for (Hdu &h : read_planes(ver)) hdus.push_back(std::move(h));
    return hdus;
}

// A binary table without rows whose heap holds bytes: PCOUNT counts them.
Hdu table_with_heap_only()
{
    // The data size is 8 x 0 + 3000 = 3000 bytes, padded to 5760. A reader that counted the rows
    // alone would look for the next header right where the heap starts. XTENSION comes first and
    // EXTNAME last because cases replace them by position.
    return {{value_card("XTENSION", "'BINTABLE'"), value_card("BITPIX", 8), value_card("NAXIS", 2),
             value_card("NAXIS1", 8), value_card("NAXIS2", 0), value_card("PCOUNT", 3000), value_card("GCOUNT", 1),
             value_card("TFIELDS", 1), value_card("TFORM1", "'1PB(100)'"), value_card("EXTNAME", "'NOTES'")},
            std::string(3000, 'h')};
}

std::string file_bytes(const std::vector<Hdu> &hdus)
{
    std::string bytes;
    for (const Hdu &h : hdus) bytes += h.bytes();
    return bytes;
}

class HostileFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
        // pointer to a literal.
        char name[] = "/tmp/cridcalc-hostile-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir_ = name;
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string path(const std::string &name) const { return dir_ + "/" + name; }

    std::string write(const std::string &name, const std::string &bytes) const
    {
        // The temporary stream closes at the end of this statement, so the bytes are in the file
        // before its path is returned.
        std::ofstream(path(name), std::ios::binary) << bytes;
        return path(name);
    }

    std::string dir_;
};

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The file opened, or the refusal's status and text.
struct Opened {
    int32_t status;
    std::string text;
    cridcalc_file_info info;
};

Opened open_and_close(const std::string &path)
{
    Opened o{};
    cridcalc_file *f = nullptr;
    cridcalc_files_outcome outcome;
    o.status = cridcalc_file_open(path.c_str(), 0, &f, &o.info, &outcome);
    o.text = outcome.text;
    cridcalc_file_close(f);
    return o;
}

// Returns the outcome alone, which carries both status and text. The request starts zeroed and
// keeps pointers into in and out, which outlive the call.
cridcalc_files_outcome run(const std::string &in, const std::string &out, int32_t overwrite = 0,
                           int32_t read_threads = 0)
{
    cridcalc_file_run_request r{};
    r.in = in.c_str(), r.out = out.c_str(), r.overwrite = overwrite, r.read_threads = read_threads;
    r.overrides = cridcalc_default_settings();
    cridcalc_files_outcome o;
    cridcalc_file_run(&r, nullptr, nullptr, nullptr, &o);
    return o;
}

template <typename T>
std::vector<T> plane(const std::string &path, int32_t which, int64_t read)
{
    cridcalc_file *f = nullptr;
    cridcalc_files_outcome o;
    std::vector<T> values(PIXELS);
    EXPECT_EQ(cridcalc_file_open(path.c_str(), 0, &f, nullptr, &o), CRIDCALC_FILES_OK) << o.text;
    // A failed open has already been recorded by EXPECT; the zeros returned here keep the caller's
    // comparisons running without a null file.
    if (!f) return values;
    EXPECT_EQ(cridcalc_file_read_rows(f, which, read, 0, ROWS, values.data(), COLS * sizeof(T), &o), CRIDCALC_FILES_OK)
        << o.text;
    cridcalc_file_close(f);
    return values;
}

// The HDUs come from a function, so each case builds its own copy when its turn comes. An empty
// absent means there is nothing to look for.
struct FileCase {
    const char *name;
    std::function<std::vector<Hdu>()> hdus;
    int32_t status;      // of opening the file
    const char *text;    // in the refusal (for a refusal)
    const char *absent;  // never in the refusal
};

const FileCase kFiles[] = {
    {"a random-groups primary sized by GCOUNT x (PCOUNT + NAXIS2)",
     [] {
         // The data takes 2 bytes x 2 groups x (440 + 1000) = 5760 bytes, exactly two blocks. The
         // plain product of the axes is 0 because NAXIS1 is 0, and would place the next header
         // inside the groups.
         Hdu groups{{value_card("SIMPLE", "T"), value_card("BITPIX", 16), value_card("NAXIS", 2),
                     value_card("NAXIS1", 0), value_card("NAXIS2", 1000), value_card("GROUPS", "T"),
                     value_card("PCOUNT", 440), value_card("GCOUNT", 2), value_card("DATAUNIT", "'COUNTS'")},
                    std::string(2 * 2 * (440 + 1000), '\0')};
         return exposure(groups);
     },
     CRIDCALC_FILES_OK, "", ""},
    {"a zero-row table whose heap holds bytes",
     [] {
         std::vector<Hdu> hdus = exposure();
         // Placed straight after the primary, so that every image lies behind the heap and a wrong
         // size for the table would lose all the reads.
         hdus.insert(hdus.begin() + 1, table_with_heap_only());
         return hdus;
     },
     CRIDCALC_FILES_OK, "", ""},
    {"a card ' END' that is no END card",
     [] {
         std::vector<Hdu> hdus = exposure();
         // The card stands before the real END that bytes() adds. Taking it for the end of the
         // header would still give the same data position, so only the check of the keyword can
         // tell.
         hdus[0].cards.push_back(card(" END"));
         return hdus;
     },
     CRIDCALC_FILES_E_UNSOUND, "has a card whose keyword \" END\" holds a blank", ""},
    {"a keyword END followed by more than blanks",
     [] {
         std::vector<Hdu> hdus = exposure();
         hdus[0].cards.push_back(card("END   !"));
         return hdus;
     },
     CRIDCALC_FILES_E_UNSOUND, "has a card whose keyword \"END   !\" holds a blank", ""},
    {"GROUPS = T followed by more than a comment",
     [] {
         std::vector<Hdu> hdus = exposure();
         // Keeps T in column 30 and ten blanks after it, then adds text that does not begin with
         // the slash that opens a comment.
         hdus[0].cards.push_back(card(value_card("GROUPS", "T").substr(0, 40) + "file://"));
         return hdus;
     },
     CRIDCALC_FILES_E_UNSOUND, "has a GROUPS that is neither T nor F", ""},
    {"an extension of a type FITS does not define",
     [] {
         std::vector<Hdu> hdus = exposure();
         Hdu odd = table_with_heap_only();
         // One letter away from BINTABLE, with sizes that are otherwise sound, so the type alone
         // is the reason for the refusal.
         odd.cards[0] = value_card("XTENSION", "'BINTABRE'");
         hdus.push_back(odd);
         return hdus;
     },
     CRIDCALC_FILES_E_UNSOUND, "has XTENSION 'BINTABRE', no type of extension FITS defines", ""},
    {"a TIME table beside TIME images",
     [] {
         std::vector<Hdu> hdus = exposure();
         Hdu table = table_with_heap_only();
         table.cards.back() = value_card("EXTNAME", "'TIME'");
         // Appended to 13 HDUs the table becomes HDU 14, while the TIME image of ver 1 is HDU 5:
         // the two numbers in the expected text.
         hdus.push_back(table);
         return hdus;
     },
     CRIDCALC_FILES_E_LAYOUT, "duplicated extension TIME (HDUs 5 and 14)", ""},
    {"a gap in the reads' EXTVER, in a whole file",
     [] {
         std::vector<Hdu> hdus = exposure();
         // Removes indices 5 to 8, the four planes of EXTVER 2. The file still ends with a
         // complete read, so the refusal must not suggest that it was cut.
         hdus.erase(hdus.begin() + 5, hdus.begin() + 9);  // read 2
         return hdus;
     },
     CRIDCALC_FILES_E_LAYOUT, "missing extension SCI,2", "truncated"},
    {"a read numbered 0 among reads numbered from 1",
     [] {
         std::vector<Hdu> hdus = exposure();
         // The last card of this SCI image is its EXTVER. Changing 1 to 0 leaves the ERR, DQ and
         // TIME of ver 1 without their SCI.
         hdus[1].cards.back() = value_card("EXTVER", 0);
         return hdus;
     },
     CRIDCALC_FILES_E_LAYOUT, "missing extension SCI,1", "truncated"},
    {"a file cut after a whole HDU, within a read",
     [] {
         std::vector<Hdu> hdus = exposure();
         // Drops DQ and TIME of ver 3, so 11 HDUs remain and the last is ERR,3. The first plane
         // found missing is therefore DQ,3.
         hdus.resize(hdus.size() - 2);
         return hdus;
     },
     CRIDCALC_FILES_E_LAYOUT, "missing extension DQ,3 (the file ends after HDU 11: is it truncated?)", ""},
    {"signed bytes as DQ (BITPIX 8, BZERO -128)",
     [] {
         std::vector<Hdu> hdus = exposure();
         // The size test passes over the primary, which has only 5 cards. For a DQ image the value
         // of EXTVER is read back from column 11 on, where stoi skips the leading blanks. The
         // stored byte 127 plus BZERO -128 stands for the flag value -1.
         for (Hdu &h : hdus)
             if (h.cards.size() > 7 && h.cards[7] == value_card("EXTNAME", "'DQ'"))
                 h = image("DQ", std::stoi(h.cards[8].substr(10)), 8, {COLS, ROWS},
                           std::string(PIXELS, static_cast<char>(0x7f)), {value_card("BZERO", -128)});
         return hdus;
     },
     CRIDCALC_FILES_OK, "", ""},
};

TEST_F(HostileFiles, EachFileIsReadAsFitsReadersReadItOrRefusedWithItsReason)
{
    for (const FileCase &c : kFiles) {
        SCOPED_TRACE(c.name);
        const std::string in = write("in.fits", file_bytes(c.hdus()));
        const Opened o = open_and_close(in);
        EXPECT_EQ(o.status, c.status) << o.text;
        if (c.status != CRIDCALC_FILES_OK) {
            // Position 0 means that the text begins with the path, not merely that it holds it
            // somewhere.
            EXPECT_EQ(o.text.rfind(in + ": ", 0), 0u) << o.text;
            EXPECT_NE(o.text.find(c.text), std::string::npos) << o.text;
            if (*c.absent) {
                EXPECT_EQ(o.text.find(c.absent), std::string::npos) << o.text;
            }
            continue;
        }
        EXPECT_EQ(o.info.shape.reads, READS);
        // A file that opens must also go through a whole run. Overwriting is on because an earlier
        // accepted case leaves its out.fits behind.
        const cridcalc_files_outcome ran = run(in, path("out.fits"), 1);
        EXPECT_EQ(ran.status, CRIDCALC_FILES_OK) << ran.text;
    }
}

TEST_F(HostileFiles, ATableWithOnlyAHeapIsCopiedWholeIntoTheResult)
{
    std::vector<Hdu> hdus = exposure();
    // The table comes last, so its copy must be the tail of the result: a 2880-byte header and
    // 5760 bytes of padded data, compared byte for byte.
    hdus.push_back(table_with_heap_only());
    const std::string in = write("in.fits", file_bytes(hdus)), out = path("out.fits");
    ASSERT_EQ(run(in, out).status, CRIDCALC_FILES_OK);
    const std::string table = hdus.back().bytes(), written = read_file(out);
    // Without this check a result shorter than the table would make the unsigned subtraction below
    // wrap around.
    ASSERT_GE(written.size(), table.size());
    EXPECT_EQ(written.substr(written.size() - table.size()), table);
}

TEST_F(HostileFiles, IntegerValuesEqualToBlankReadAsNaNAndFlagsAsStored)
{
    // The same six integers go into all four planes. There is no BSCALE or BZERO, so a stored 5
    // must read as 5.0, and only -32768, the BLANK value, may read as NaN in the float planes. In
    // DQ the same number is a pattern of flags and must come back unchanged.
    const std::vector<int16_t> stored = {5, -32768, 7, -32768, 9, 11};
    std::vector<Hdu> hdus = exposure();
    for (size_t i = 1; i <= 4; ++i)  // the planes of read 1, the last read
        hdus[i] = image(i == 1 ? "SCI" : i == 2 ? "ERR" : i == 3 ? "DQ" : "TIME", 1, 16, {COLS, ROWS},
                        big_endian(stored), {value_card("BLANK", -32768)});
    const std::string in = write("blank.fits", file_bytes(hdus));
    for (const int32_t p : {CRIDCALC_FILE_SCI, CRIDCALC_FILE_ERR, CRIDCALC_FILE_TIME}) {
        const std::vector<float> values = plane<float>(in, p, READS - 1);
        for (size_t i = 0; i < stored.size(); ++i)
            EXPECT_TRUE(stored[i] == -32768 ? std::isnan(values[i]) : values[i] == stored[i])
                << "plane " << p << " sample " << i << ": " << values[i];
    }
    EXPECT_EQ(plane<int16_t>(in, CRIDCALC_FILE_DQ, READS - 1), stored);
}

// An output path that holds what an output never replaces.
struct OutputCase {
    const char *name;
    std::function<void(const std::string &)> make;
    int32_t status;
    const char *text;
};

const OutputCase kOutputs[] = {
    {"a FIFO", [](const std::string &p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, CRIDCALC_FILES_E_OUTPUT,
     "is not a regular file (a FIFO, device or socket), never replaced"},
    {"a socket",
     [](const std::string &p) {
         const int s = socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un a{};
         a.sun_family = AF_UNIX;
         std::snprintf(a.sun_path, sizeof a.sun_path, "%s", p.c_str());
         // bind creates the socket's entry in the folder, and the entry stays after close.
         ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
         close(s);
     },
     CRIDCALC_FILES_E_OUTPUT, "is not a regular file"},
    {"a folder", [](const std::string &p) { fs::create_directory(p); }, CRIDCALC_FILES_E_IS_FOLDER, "is a folder"},
    {"a symbolic link to a file",
     [](const std::string &p) {
         std::ofstream(p + ".target") << "kept";
         fs::create_symlink(p + ".target", p);
     },
     CRIDCALC_FILES_E_OUTPUT, "is a symbolic link"},
    {"a symbolic link to a device", [](const std::string &p) { fs::create_symlink("/dev/null", p); },
     CRIDCALC_FILES_E_OUTPUT, "is a symbolic link"},
    {"a symbolic link to itself", [](const std::string &p) { fs::create_symlink(p, p); }, CRIDCALC_FILES_E_OUTPUT,
     "is a symbolic link"},
};

// symlink_status looks at the entry itself and does not follow a link, so a link to a file is told
// from the file, and a link to itself can be examined without an error.
fs::file_status status_of(const std::string &p) { return fs::symlink_status(p); }

TEST_F(HostileFiles, OutputsThatAreNoRegularFileAreRefusedEvenWithOverwrite)
{
    const std::string in = write("in.fits", file_bytes(exposure()));
    for (const OutputCase &c : kOutputs)
        for (const int32_t overwrite : {0, 1}) {
            SCOPED_TRACE(std::string(c.name) + (overwrite ? ", with overwrite" : ""));
            const std::string out = path("out");
            // Removes only the link when out is one, so out.target outlives the later cases and
            // can be checked after the loops.
            fs::remove_all(out);
            c.make(out);
            const fs::file_type before = status_of(out).type();
            // The run's result, and a file published as a summary or saved from arrays.
            std::vector<cridcalc_files_outcome> refusals = {run(in, out, overwrite)};
            cridcalc_files_outcome o;
            // The same path goes through three ways of writing: the run, publishing two bytes of
            // text, and saving arrays. Each must refuse it with the same status and opening words,
            // whether or not overwrite is set.
            cridcalc_file_publish(out.c_str(), "{}", 2, overwrite, &o);
            refusals.push_back(o);
            const cridcalc_shape shape{READS, ROWS, COLS};
            std::vector<float> values(READS * PIXELS, 1.0f);
            std::vector<int16_t> dq(READS * PIXELS, 0);
            const auto stack = [&](void *data, ptrdiff_t e) { return cridcalc_array3{data, {PIXELS * e, COLS * e, e}}; };
            // One array of ones serves as SCI, ERR and TIME.
            const cridcalc_inputs reads{stack(values.data(), 4), stack(values.data(), 4), stack(dq.data(), 2),
                                        stack(values.data(), 4)};
            const cridcalc_settings settings = cridcalc_default_settings();
            cridcalc_file_write_exposure(out.c_str(), overwrite, &shape, &settings, CRIDCALC_FILE_HAS_ALL, &reads, &o);
            refusals.push_back(o);
            for (const cridcalc_files_outcome &r : refusals) {
                EXPECT_EQ(r.status, c.status) << r.text;
                EXPECT_EQ(std::string(r.text).rfind(out + ": " + c.text, 0), 0u) << r.text;
            }
            // An unchanged type shows that the refused entry was not replaced by a regular file.
            EXPECT_EQ(status_of(out).type(), before);
        }
    EXPECT_EQ(read_file(path("out.target")), "kept");
}

TEST_F(HostileFiles, EachKindOfFileProblemHasItsOwnStatus)
{
    const std::string in = write("in.fits", file_bytes(exposure()));
    write("exists.fits", "x");
    fs::create_directory(path("folder"));
    // The link points at itself, so resolving it fails with the system's error for too many links.
    // It serves both as an input and as the folder of an output.
    fs::create_symlink(path("loop"), path("loop"));
    const struct {
        const char *what;
        std::string in, out;
        int32_t status;
        std::string text;
    } cases[] = {
        {"no such input", path("absent.fits"), path("o.fits"), CRIDCALC_FILES_E_NOT_FOUND, path("absent.fits") + ": no such file"},
        {"a folder as input", path("folder"), path("o.fits"), CRIDCALC_FILES_E_IS_FOLDER, path("folder") + ": is a folder"},
        {"no folder for the output", in, path("none/o.fits"), CRIDCALC_FILES_E_NOT_FOUND,
         path("none/o.fits") + ": its folder " + path("none") + " does not exist"},
        {"an output that exists", in, path("exists.fits"), CRIDCALC_FILES_E_EXISTS, path("exists.fits") + ": already exists"},
        {"an output folder in a loop of links", in, path("loop/o.fits"), CRIDCALC_FILES_E_OUTPUT,
         path("loop/o.fits") + ": its folder " + path("loop") + " cannot be reached: Too many levels of symbolic links"},
        {"an input in a loop of links", path("loop"), path("o.fits"), CRIDCALC_FILES_E_OPEN,
         path("loop") + ": cannot be read: Too many levels of symbolic links"},
        {"read threads beyond the bound", in, path("o.fits"), CRIDCALC_FILES_E_ARGUMENT, "read_threads outside 0 to"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The expected status picks the thread count: one above the bound for the argument case, 0
        // for the others. Overwrite stays 0, which the case of an existing output needs.
        const cridcalc_files_outcome o = run(c.in, c.out, 0, c.status == CRIDCALC_FILES_E_ARGUMENT ? CRIDCALC_MAX_THREADS + 1 : 0);
        EXPECT_EQ(o.status, c.status) << o.text;
        EXPECT_NE(std::string(o.text).find(c.text), std::string::npos) << o.text;
        EXPECT_EQ(std::string(o.text).find("--"), std::string::npos) << o.text;  // no front end's spelling
    }
}

// In a child process that may not start one more thread or process (the
// limit of `ulimit -u`, for a user other than root, whom it does not bind),
// a run ends with a refusal naming the cause.
TEST_F(HostileFiles, AThreadTheSystemWillNotStartEndsTheRunWithARefusal)
{
    const std::string in = write("in.fits", file_bytes(exposure()));
    // mkdtemp makes a folder for its owner alone. The child may change to another user, who must
    // still be able to read the input and create files beside it.
    chmod(dir_.c_str(), 0777);
    chmod(in.c_str(), 0644);
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(pipe_fds[0]);
        // The limit counts all processes and threads of the user, and the child itself already
        // uses up the one allowed, so the next thread cannot start.
        const rlimit none{1, 1};
        // Root is not bound by this limit, so a root child first changes to user 65534. The group
        // has to change before the user, since setgid needs the rights that setuid gives up.
        const bool limited = (geteuid() != 0 || (setgid(65534) == 0 && setuid(65534) == 0)) &&
                             setrlimit(RLIMIT_NPROC, &none) == 0;
        // A status of -1 tells the parent that no limit could be set, as opposed to an outcome of
        // the run.
        const cridcalc_files_outcome o = limited ? run(in, path("out.fits")) : cridcalc_files_outcome{-1, "no limit"};
        // The outcome crosses as raw bytes, which works because both ends are the same program.
        // _exit leaves without the exit handlers and output buffers that the child inherited from
        // the test program.
        if (::write(pipe_fds[1], &o, sizeof o) != static_cast<ssize_t>(sizeof o)) _exit(2);
        _exit(0);
    }
    // While the parent held this end open, a child that died before writing would leave the read
    // below waiting forever; once it is closed, the read returns 0 and the assertion fails.
    close(pipe_fds[1]);
    cridcalc_files_outcome o{};
    ASSERT_EQ(read(pipe_fds[0], &o, sizeof o), static_cast<ssize_t>(sizeof o));
    close(pipe_fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child ended with " << status;
    // Skipped, not failed, where the system allows neither the change of user nor the limit.
    if (o.status == -1) GTEST_SKIP() << "no way to limit the threads of a child here";
    EXPECT_EQ(o.status, CRIDCALC_FILES_E_RESOURCES) << o.text;
    // The path and the words "cannot start a thread" come from started_thread(), the rest from the
    // system's error. The exact match shows that the exception became an ordinary refusal.
    EXPECT_EQ(std::string(o.text), in + ": cannot start a thread: Resource temporarily unavailable");
    EXPECT_FALSE(fs::exists(path("out.fits")));
}

}  // namespace
