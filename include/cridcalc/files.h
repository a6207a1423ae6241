/*
 * The file layer: exposure files and result files of the cridcalc tool, the
 * one reading of them that the tool and the Python package share.
 *
 * Files read. The primary HDU holds no data; its header carries the
 * settings (READMODE, DATAUNIT, CRTHRESH, CRREJFST, ZREADSW, ZREADTIM). The
 * reads come in one of two layouts, told apart by shape. Per read: SCI, ERR,
 * DQ and TIME as 2-D images, EXTVER 1 the last read to EXTVER N the zeroth
 * read. Cubes: SCI, ERR and DQ as one 3-D image each, NAXIS3 the reads in
 * time order; TIME a cube too, or one time per read as a 1-D image or the
 * column TIME (one value per row) of a table named TIME. A result file adds
 * the result keywords (CRSTEP, CRRESULT) and the result planes SCI, ERR, DQ,
 * SAMP and TIME with EXTVER 0.
 *
 * Any plane may be stored tile-compressed (a compressed image HDU), scaled
 * (BSCALE/BZERO) or as integers: SCI, ERR and TIME are converted to float32,
 * DQ holds 8- or 16-bit words, signed or unsigned (BZERO 32768; the same 16
 * bits, so bit 15 is a flag like any other). The whole file may be
 * gzip-compressed. An exposure has at least one read (at least two with
 * zeroth-read substitution) and at most CRIDCALC_MAX_READS.
 *
 * Safety. A file is opened once: every check and every read sees the bytes
 * of that one opening. Only regular files are opened. Every header is
 * screened before CFITSIO parses any, and CFITSIO visits only the HDUs the
 * exposure needs; other extensions are copied byte for byte.
 *
 * Read order: TIME ORDER, as in the array interface: read 0 is the zeroth
 * read.
 *
 * Errors: every call returns a status code (CRIDCALC_FILES_*) and, when
 * given an outcome, the reason as one line that names the file. No call
 * writes outside the arrays and records it is given.
 *
 * Threads: calls on different files may run at once; an open file serves
 * one thread at a time.
 */
#ifndef CRIDCALC_FILES_H
#define CRIDCALC_FILES_H

#include <stddef.h>
#include <stdint.h>

#include "cridcalc/arrays.h"
#include "cridcalc/settings_rows.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CRIDCALC_FILES_API __attribute__((visibility("default")))

/* Status codes; each has a text (cridcalc_files_strerror). */
enum {
    CRIDCALC_FILES_OK = 0,
    CRIDCALC_FILES_E_ARGUMENT = 1,   /* a null pointer, an unknown plane, rows or reads outside the exposure */
    CRIDCALC_FILES_E_OPEN = 2,       /* an input that is not a regular file, or cannot be read otherwise */
    CRIDCALC_FILES_E_NOT_FITS = 3,   /* neither a FITS file nor a gzip-compressed one */
    CRIDCALC_FILES_E_TRUNCATED = 4,  /* the file ends before the data its headers declare */
    CRIDCALC_FILES_E_UNSOUND = 5,    /* a header breaks the rules of FITS structure */
    CRIDCALC_FILES_E_LAYOUT = 6,     /* not an exposure: planes missing, duplicated, misshapen or mistyped */
    CRIDCALC_FILES_E_SETTING = 7,    /* a setting keyword with a value that is not allowed */
    CRIDCALC_FILES_E_DATA = 8,       /* stored data that cannot be decoded */
    CRIDCALC_FILES_E_PROCESSED = 9,  /* a result file, given without reprocess */
    CRIDCALC_FILES_E_UNITS = 10,     /* DATAUNIT missing and no units given */
    CRIDCALC_FILES_E_OUTPUT = 11,    /* the output cannot be written (or is a link, FIFO, device or socket) */
    CRIDCALC_FILES_E_STEP = 12,      /* the array interface refused the exposure */
    CRIDCALC_FILES_E_NO_MEMORY = 13,
    CRIDCALC_FILES_E_NOT_FOUND = 14,  /* no such file, or no such folder for an output */
    CRIDCALC_FILES_E_IS_FOLDER = 15,  /* a folder where a file is wanted */
    CRIDCALC_FILES_E_PERMISSION = 16, /* permission denied: to read the input, or to write the output's folder */
    CRIDCALC_FILES_E_EXISTS = 17,     /* the output exists, and overwriting was not asked for */
    CRIDCALC_FILES_E_RESOURCES = 18   /* the system would not start a thread (a limit on processes or threads) */
};

/* Size of cridcalc_files_outcome.text, terminating NUL included. */
#define CRIDCALC_FILES_TEXT_SIZE 1024

typedef struct cridcalc_files_outcome {
    int32_t status;                      /* CRIDCALC_FILES_* */
    char text[CRIDCALC_FILES_TEXT_SIZE]; /* "" on success, else "<file>: why" */
} cridcalc_files_outcome;

/* The text of a status code (a fixed English sentence). */
CRIDCALC_FILES_API const char *cridcalc_files_strerror(int32_t status);

/* Settings that a header carries (cridcalc_file_info.settings_given), or that
 * a run overrides, or that a writer puts in the header: bit i stands for row
 * i of the table of settings (cridcalc/settings.def); the first six by name. */
#define CRIDCALC_FILE_HAS_READMODE 0x01u
#define CRIDCALC_FILE_HAS_UNITS 0x02u
#define CRIDCALC_FILE_HAS_THRESHOLD 0x04u
#define CRIDCALC_FILE_HAS_REJECT_FIRST 0x08u
#define CRIDCALC_FILE_HAS_ZREAD_SWITCH 0x10u
#define CRIDCALC_FILE_HAS_ZREAD_TIME 0x20u
#define CRIDCALC_FILE_HAS_METHOD 0x40u
#define CRIDCALC_FILE_HAS_READ_NOISE 0x80u
#define CRIDCALC_FILE_HAS_GAIN 0x100u
#define CRIDCALC_FILE_HAS_ALL ((1u << CRIDCALC_SETTING_COUNT) - 1u)

/* The flag bits the step itself sets in the reads' DQ. Reprocessing a
 * result file clears them from every read before the fit, so that a result
 * file is refitted from its reads as they were before the step. */
#define CRIDCALC_FILE_STEP_MARKS 0x0300 /* SPIKE_FLAG | CR_FLAG */

/* An open exposure or result file. */
typedef struct cridcalc_file cridcalc_file;

typedef struct cridcalc_file_info {
    cridcalc_shape shape;       /* reads, rows, cols */
    cridcalc_settings settings; /* the header's settings, cridcalc_default_settings() where absent */
    uint32_t settings_given;    /* CRIDCALC_FILE_HAS_* of the keywords the header carries */
    int32_t cube;               /* 1: cubes; 0: one image per read */
    int32_t processed;          /* 1: carries the result keywords */
    int32_t has_results;        /* 1: holds the five result planes */
    int32_t has_truth;          /* 1: holds the truth planes of a simulation */
    int32_t step_performed;     /* CRSTEP of a result file; 1 when absent */
} cridcalc_file_info;

/* Flags of cridcalc_file_open. */
#define CRIDCALC_FILE_BEFORE_STEP 0x1u /* reads' DQ without CRIDCALC_FILE_STEP_MARKS (for a refit) */

/* Opens and scans a file: its layout, shape and settings, every check a bad
 * file needs. On success *file is an open file (close it with
 * cridcalc_file_close) and *info describes it; otherwise *file is NULL. */
CRIDCALC_FILES_API int32_t cridcalc_file_open(const char *path, uint32_t flags, cridcalc_file **file,
                                              cridcalc_file_info *info, cridcalc_files_outcome *outcome);
CRIDCALC_FILES_API void cridcalc_file_close(cridcalc_file *file);

/* The planes of a file, with their element types. */
enum {
    CRIDCALC_FILE_SCI = 0,          /* float32, per read */
    CRIDCALC_FILE_ERR = 1,          /* float32, per read */
    CRIDCALC_FILE_DQ = 2,           /* int16, per read */
    CRIDCALC_FILE_TIME = 3,         /* float32, per read */
    CRIDCALC_FILE_RESULT_SCI = 4,   /* float32 */
    CRIDCALC_FILE_RESULT_ERR = 5,   /* float32 */
    CRIDCALC_FILE_RESULT_DQ = 6,    /* int16 */
    CRIDCALC_FILE_RESULT_SAMP = 7,  /* int16 */
    CRIDCALC_FILE_RESULT_TIME = 8,  /* float32 */
    CRIDCALC_FILE_TRUE_RATE = 9,    /* float32: counts per second */
    CRIDCALC_FILE_JUMP_READ = 10,   /* int16: EXTVER of the read of the jump, 0 for none */
    CRIDCALC_FILE_JUMP_SIZE = 11,   /* float32: counts added from that read on */
    CRIDCALC_FILE_SPIKE_READ = 12,  /* int16: EXTVER of the read of the spike, 0 for none */
    CRIDCALC_FILE_SPIKE_SIZE = 13,  /* float32: counts added to that read only */
    CRIDCALC_FILE_DQ_UNION = 14,    /* int16: every read's DQ ORed together */
    CRIDCALC_FILE_VAR_POISSON = 15, /* float32: the optimal method's shot-noise part of ERR squared */
    CRIDCALC_FILE_VAR_RNOISE = 16,  /* float32: ... and its read-noise part (CRIDCALC_FILE_E_LAYOUT where absent) */
    CRIDCALC_FILE_JUMP_INDEX = 17,  /* int16: the read of the jump in time order (0 the zeroth read), -1 for none */
    CRIDCALC_FILE_SPIKE_INDEX = 18  /* int16: the read of the spike in time order, -1 for none */
};

/* Reads rows [row0, row0 + rows), every column, of one plane (of read
 * `read` in time order for the per-read planes; `read` is ignored for the
 * others) into dest, whose rows lie row_stride bytes apart. The stored bits
 * arrive unchanged, NaNs included, wherever no conversion is needed. */
CRIDCALC_FILES_API int32_t cridcalc_file_read_rows(cridcalc_file *file, int32_t plane, int64_t read, int64_t row0,
                                                   int64_t rows, void *dest, ptrdiff_t row_stride,
                                                   cridcalc_files_outcome *outcome);

/* Where a plane lies in the file's content when it is stored plainly: an
 * uncompressed, unscaled image of the plane's own type (float32, or 16-bit
 * words stored signed), its rows x cols values row after row, big-endian,
 * from `offset` on. Callers map such a plane into memory instead of reading
 * it; its values are then those cridcalc_file_read_rows gives. */
typedef struct cridcalc_file_plane_place {
    int64_t offset;  /* in the content (cridcalc_file_content); -1 when not stored plainly */
    int32_t element; /* bytes per value: 4 (float32) or 2 (int16) */
} cridcalc_file_plane_place;

/* The place of one plane (of read `read` in time order for the per-read
 * planes). A TIME of one value per read, a compressed, scaled or unsigned
 * plane, and the reads' DQ of a file opened with CRIDCALC_FILE_BEFORE_STEP
 * have no place (offset -1): read them with cridcalc_file_read_rows. */
CRIDCALC_FILES_API int32_t cridcalc_file_plane_place_of(cridcalc_file *file, int32_t plane, int64_t read,
                                                        cridcalc_file_plane_place *place,
                                                        cridcalc_files_outcome *outcome);

/* A descriptor of the file's content as it was opened (unpacked, for a
 * gzip-compressed file), valid until the file is closed: the bytes of that
 * one opening, which a caller maps to reach the planes' places. Its size is
 * *size. Returns -1 for NULL. */
CRIDCALC_FILES_API int cridcalc_file_content(const cridcalc_file *file, int64_t *size);

/* Each read's time when TIME holds one value per read (a 1-D image or a
 * table column): writes the file's reads times into times (float32, time
 * order) and returns 1; returns 0 and writes nothing when TIME is an image
 * of the reads' shape. */
CRIDCALC_FILES_API int32_t cridcalc_file_read_times(const cridcalc_file *file, float *times);

/* A load callback of cridcalc_fit_tiles (give the open file as tile_user):
 * fills tile->in from the file. On failure it returns 1 and keeps the
 * reason for cridcalc_file_last_error. */
CRIDCALC_FILES_API int cridcalc_file_load_tile(const cridcalc_tile *tile, void *file);
/* The failure that stopped the last call of cridcalc_file_load_tile. */
CRIDCALC_FILES_API int32_t cridcalc_file_last_error(const cridcalc_file *file, cridcalc_files_outcome *outcome);

/* One exposure file through the step, as `cridcalc run IN OUT` does it. */
typedef struct cridcalc_file_run_request {
    const char *in, *out;
    cridcalc_settings overrides; /* settings that override the file's header ... */
    uint32_t overrides_given;    /* ... those named by CRIDCALC_FILE_HAS_* */
    int32_t overwrite;           /* 1: replace an existing output */
    int32_t reprocess;           /* 1: accept a result file: its results are dropped, its reads refitted
                                    as they were before the step (CRIDCALC_FILE_STEP_MARKS cleared) */
    int32_t read_threads;        /* threads reading planes stored plainly, 0 to CRIDCALC_MAX_THREADS; 0 for 4 */
    int32_t threads;             /* threads fitting the tiles; 0 for the array interface's default */
    int32_t compress;            /* 1: the image HDUs the run writes (result planes, the reads' DQ) tile-compressed,
                                    losslessly (see cridcalc_file_compress_images); copied HDUs as they were */
} cridcalc_file_run_request;

typedef struct cridcalc_file_run_summary {
    cridcalc_shape shape;
    cridcalc_settings settings; /* as used, overrides applied */
    float threshold_used;       /* 4 when 0 was given */
    int32_t step_performed;
    cridcalc_run_counts counts; /* cridcalc_count_results of the whole exposure; its summary line is
                                   cridcalc_run_summary_text, its warning cridcalc_settings_warning */
    double step_seconds;        /* wall time of the step, reading and writing excluded */
} cridcalc_file_run_summary;

/* Runs the step on request->in and writes request->out: the input's primary
 * header with the settings as used and the run's provenance, the five
 * result planes (EXTVER 0; the optimal method adds VAR_POISSON and
 * VAR_RNOISE after them), then every extension of the input in its order,
 * the reads' DQ as the step left them and everything else copied byte for
 * byte (an earlier run's result planes dropped). The output gets its name
 * only when complete; on failure no output exists. Memory holds one strip of
 * 256 rows of every read. `summary` may be NULL. */
CRIDCALC_FILES_API int32_t cridcalc_file_run(const cridcalc_file_run_request *request, cridcalc_message_fn messages,
                                             void *user, cridcalc_file_run_summary *summary,
                                             cridcalc_files_outcome *outcome);

/* Writing. Files are written in the per-read layout with the settings named
 * by settings_given in the primary header, atomically. `overwrite` holds
 * the flags below (1 alone: overwrite, as before): the path is refused if
 * it exists unless CRIDCALC_FILE_WRITE_OVERWRITE; with
 * CRIDCALC_FILE_WRITE_COMPRESS every image extension is tile-compressed,
 * losslessly: GZIP_2 without quantization for floats, RICE_1 for integers,
 * a tile per row (through CFITSIO; funpack and astropy read them, and the
 * decompressed data are the same bits). */
#define CRIDCALC_FILE_WRITE_OVERWRITE 0x1
#define CRIDCALC_FILE_WRITE_COMPRESS 0x2

/* An exposure from arrays in time order (in the array interface's layout). */
CRIDCALC_FILES_API int32_t cridcalc_file_write_exposure(const char *path, int32_t overwrite,
                                                        const cridcalc_shape *shape,
                                                        const cridcalc_settings *settings, uint32_t settings_given,
                                                        const cridcalc_inputs *reads,
                                                        cridcalc_files_outcome *outcome);

/* A result file from arrays: the reads (their dq the flags as the step left
 * them) and the five result planes of `results` (its sample_dq is not read),
 * with the result keywords and the writer's provenance (DATE, CREATOR,
 * HISTORY); settings->reject_threshold is the threshold used. */
CRIDCALC_FILES_API int32_t cridcalc_file_write_result(const char *path, int32_t overwrite,
                                                      const cridcalc_shape *shape, const cridcalc_settings *settings,
                                                      uint32_t settings_given, const cridcalc_inputs *reads,
                                                      const cridcalc_outputs *results, int32_t step_performed,
                                                      cridcalc_files_outcome *outcome);

/* A result file as cridcalc_file_write_result writes it, saying more of
 * where it comes from: the caller's own primary header cards are kept
 * (everything but structure and the keywords the writer puts there itself:
 * the settings, CRSTEP, CRRESULT, DATE, CREATOR, CRINFILE; keywords of image
 * axes, such as a WCS, go to the result planes instead), and the name of
 * the exposure fitted, when known, goes to CRINFILE and HISTORY as a run
 * writes them. */
typedef struct cridcalc_file_save_request {
    const char *path;
    int32_t overwrite;  /* CRIDCALC_FILE_WRITE_* flags, as the writers' `overwrite` */
    const char *input;  /* the exposure file fitted (its name without folders is written), or NULL */
    const char *cards;  /* card_count header cards of 80 printable ASCII bytes each, one after another, or NULL */
    int64_t card_count;
    /* The variance parts of the result (struct_size as in the array
     * interface; both planes' data given), or NULL for none. Written as a
     * run writes them, VAR_POISSON and VAR_RNOISE (EXTVER 0) after the five
     * result planes, when the settings are the optimal method's in
     * multi-sample mode; not read otherwise. */
    const cridcalc_extra_outputs *variances;
} cridcalc_file_save_request;

CRIDCALC_FILES_API int32_t cridcalc_file_save_result(const cridcalc_file_save_request *request,
                                                     const cridcalc_shape *shape, const cridcalc_settings *settings,
                                                     const cridcalc_inputs *reads, const cridcalc_outputs *results,
                                                     int32_t step_performed, cridcalc_files_outcome *outcome);

/* The truth of a simulation, rows of a strip ([row][col]). */
typedef struct cridcalc_file_truth {
    cridcalc_array2 rate, jump_read, jump_size, spike_read, spike_size; /* types as CRIDCALC_FILE_TRUE_RATE... */
} cridcalc_file_truth;

/* Fills a strip: rows [row0, row0 + rows) of every read (time order) and,
 * when truth is not NULL, of the truth planes. Returns 0 to go
 * on, anything else to stop (the write then fails and leaves no file). */
typedef int (*cridcalc_file_strip_fn)(int64_t row0, int64_t rows, const cridcalc_inputs *strip,
                                      const cridcalc_file_truth *truth, void *user);

/* An exposure of any size, strip by strip (256 rows each, top to bottom),
 * with the truth planes when with_truth. */
CRIDCALC_FILES_API int32_t cridcalc_file_write_strips(const char *path, int32_t overwrite,
                                                      const cridcalc_shape *shape,
                                                      const cridcalc_settings *settings, uint32_t settings_given,
                                                      int32_t with_truth, cridcalc_file_strip_fn fill, void *user,
                                                      cridcalc_files_outcome *outcome);

/* Whether the file at path is a result file of the step: its primary header
 * carries the result keywords (CRSTEP, CRRESULT). Only the primary header is
 * read, so this is quick even for a gzip-compressed file; *is_result is 0 for
 * a file that is not FITS. */
CRIDCALC_FILES_API int32_t cridcalc_file_is_result(const char *path, int32_t *is_result,
                                                   cridcalc_files_outcome *outcome);

/* A file name as the layer writes it where only some bytes may go: every
 * control byte, every byte that is not part of valid UTF-8 (with ascii_only:
 * every byte outside printable ASCII, as in FITS headers), and the backslash
 * itself become \xHH, two upper-case hex digits. Each \xHH of the text stands
 * for the byte HH, so the name can be recovered. Writes at most size bytes to
 * out, NUL included, and returns the text's whole length without the NUL. */
CRIDCALC_FILES_API size_t cridcalc_files_printable_name(const char *name, int32_t ascii_only, char *out, size_t size);

/* Output files of any kind, written the layer's way. */

/* Whether path can be written before any work is done: its folder exists
 * and is writable, it is not the file `input` (may be NULL), and it exists
 * only if overwrite. */
CRIDCALC_FILES_API int32_t cridcalc_file_check_output(const char *path, int32_t overwrite, const char *input,
                                                      cridcalc_files_outcome *outcome);
/* Writes the bytes and gives them the name path, atomically. */
CRIDCALC_FILES_API int32_t cridcalc_file_publish(const char *path, const void *bytes, size_t size, int32_t overwrite,
                                                 cridcalc_files_outcome *outcome);
/* Makes SIGINT, SIGTERM and SIGHUP remove a partial output that has a
 * temporary name (on file systems without unnamed files) before they end the
 * process. For programs, not for libraries that load this one. */
CRIDCALC_FILES_API void cridcalc_files_clean_up_on_signals(void);

#ifdef __cplusplus
}
#endif

#endif
