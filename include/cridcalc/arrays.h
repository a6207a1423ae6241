/*
 * The array interface: the CRIDCALC step on an exposure of any size held as
 * arrays in the caller's memory (numpy arrays, FITS buffers, C arrays).
 *
 * The step runs where the arrays lie, on blocks of pixels, on as many
 * threads as the call asks for. Every pixel's result depends only on its
 * own ramp and on the settings, so each pixel gets exactly the bits that
 * one call of libcridcalc's do_cridcalc gives it in ordinary 256 x 256
 * records, whatever the thread count, the layout and the block it fell in.
 *
 * Read order: TIME ORDER everywhere in this interface. Read index 0 is the
 * zeroth read, the earliest; index reads-1 is the last read. (The library's
 * records, the FITS per-read layout and the IDL routine number groups the
 * other way: group g is read reads-1-g. A stack held in that order is passed
 * with `data` at group reads-1 and the read stride negated.)
 *
 * Arrays are given by a base pointer and byte strides, so that numpy arrays
 * and FITS buffers pass without copies. Element [k][r][c] of a 3-D array
 * lies at data + k*stride[0] + r*stride[1] + c*stride[2]; element [r][c] of a
 * 2-D array at data + r*stride[0] + c*stride[1]. Strides may be negative;
 * the stride of an axis of size 1 is never used. Data pointers and strides
 * must be multiples of the element size. Inputs may share memory, also with
 * zero strides (one time plane broadcast over every pixel, for instance).
 * Arrays whose column stride is the element size are read and written in
 * place, except stacks whose reads lie a multiple of 4 KB apart (they would
 * share cache sets); any other array passes through a small buffer per
 * block of pixels.
 *
 * Messages: the settings report (or, for a skipped step, its warning)
 * reaches the caller's callback once per exposure, from the calling thread,
 * before any pixel is fitted (cridcalc_fit_tiles: once the first tile is
 * loaded), as the exact texts the library hands its host
 * (a warning starts with " *** WARNING: " and ends in a newline; an
 * informational line has no newline).
 *
 * Threads: this interface keeps no state between calls and takes no lock.
 * Any thread may call it, calls from several threads at once run in
 * parallel, each with exactly its serial result. A call with `threads`
 * other than 1 starts its own threads and joins them before it returns.
 * Every callback (messages, and cridcalc_fit_tiles's load and store) runs
 * on the calling thread, one at a time; a callback may call this interface
 * again (that call runs on threads of its own).
 *
 * Version 1.1 added the _threaded entries and cridcalc_default_threads; the
 * 1.0 entries run on the calling thread alone, as they always did. It also
 * added what front ends tell users about the step: whether a pixel takes
 * its zeroth read (cridcalc_takes_zeroth_read, cridcalc_zeroth_read_pixels), how each sample of one
 * pixel was treated (cridcalc_explain_pixel), and the settings as the
 * library's info record holds them (cridcalc_settings_to_info,
 * cridcalc_settings_of_info).
 *
 * Version 1.2 added what front ends tell users about a run, so that every
 * front end prints the same words: the counts of a run and its one-line
 * summary (cridcalc_count_results, cridcalc_run_summary_text), and the
 * warnings about settings that leave no sample to fit
 * (cridcalc_settings_warning) and about a CRIDCALC_NUM_THREADS that holds no
 * thread count (cridcalc_threads_warning).
 */
#ifndef CRIDCALC_ARRAYS_H
#define CRIDCALC_ARRAYS_H

#include <stddef.h>
#include <stdint.h>

#include "cridcalc/records.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CRIDCALC_ARRAYS_API __attribute__((visibility("default")))

/* The largest number of reads of an exposure (a 16-bit count). */
#define CRIDCALC_MAX_READS 32767

/* The largest thread count a call may ask for. */
#define CRIDCALC_MAX_THREADS 1024

/* The codes of the setting `method`: the exact weighted fit with spike and
 * jump rejection (the default, the library's own step), or the generalized
 * least-squares fit of the read differences with their covariance, which
 * also reports the read-noise and shot-noise parts of the variance
 * (docs/methods.md). */
#define CRIDCALC_METHOD_EXACT 0
#define CRIDCALC_METHOD_OPTIMAL 1

/* The exposure's settings, with the codes of records.h: after struct_size,
 * one field for each row of cridcalc/settings.def, in its order (readout_mode,
 * data_units, reject_threshold, reject_first, zread_switch, zread_time, ...).
 * The table says what each means, its default and its allowed values, which
 * every entry checks (CRIDCALC_ARRAYS_E_SETTING).
 *
 * struct_size is the size of the struct the caller was built with, as
 * cridcalc_default_settings() fills it in: later versions add fields at the
 * end only, and a field beyond a caller's struct_size takes its default.
 * Start from cridcalc_default_settings() and set the fields wanted. */
typedef struct cridcalc_settings {
    uint32_t struct_size;
#define CRIDCALC_SETTING(name, type, ...) type name;
#include "cridcalc/settings.def"
} cridcalc_settings;

/* The struct_size of the first layout with struct_size (1.2); the smallest
 * that the entries take. */
#define CRIDCALC_SETTINGS_SIZE_1_2 24

/* Writes the table's defaults (multi-sample, counts, default threshold,
 * nothing forced, no substitution) into the `size` bytes of *settings, the
 * struct as its caller was built (sizeof), struct_size = size; nothing
 * beyond them. Returns 0, or CRIDCALC_ARRAYS_E_SETTING, writing nothing,
 * for a size below CRIDCALC_SETTINGS_SIZE_1_2. */
CRIDCALC_ARRAYS_API int32_t cridcalc_init_settings(cridcalc_settings *settings, uint32_t size);

/* Settings as a caller with no opinion would give them, in the struct this
 * header declares. Compiled into the caller, so that a library with a
 * longer struct never writes past the caller's. (The library's exported
 * symbol of this name gives the 1.1 layout, to programs built against 1.1.) */
static inline cridcalc_settings cridcalc_default_settings(void)
{
    cridcalc_settings settings;
    cridcalc_init_settings(&settings, sizeof settings);
    return settings;
}

/* A 3-D array [read][row][col] and a 2-D array [row][col], strides in bytes. */
typedef struct cridcalc_array3 {
    void *data;
    ptrdiff_t stride[3];
} cridcalc_array3;

typedef struct cridcalc_array2 {
    void *data;
    ptrdiff_t stride[2];
} cridcalc_array2;

/* The exposure's shape: reads x rows x cols, any positive sizes (reads at
 * most CRIDCALC_MAX_READS). */
typedef struct cridcalc_shape {
    int64_t reads, rows, cols;
} cridcalc_shape;

/* The samples, each [read][row][col] in time order: sci and err float32
 * (counts or a count rate by data_units), dq int16 flag words, time float32.
 * Only read. */
typedef struct cridcalc_inputs {
    cridcalc_array3 sci, err, dq, time;
} cridcalc_inputs;

/* What the step writes. sci: the slope (counts when the data are in counts),
 * err: its sigma, dq: result flags (int16), samp: samples used (int16),
 * time: the stitched time of the last good sample (float32); all [row][col].
 * sample_dq: every read's dq word after the step, [read][row][col] in time
 * order (int16), spikes and jumps marked. sample_dq may be the inputs' dq
 * itself (same pointer and strides: dq is updated in place); apart from that
 * no output may overlap an input or another output. Overlap is judged by
 * byte extents, from an array's lowest byte to its highest: two arrays
 * interleaved in one buffer count as overlapping. An output's elements must
 * not share memory: taken from the smallest stride up, each stride must
 * step past everything the smaller ones span (so no zero strides). */
typedef struct cridcalc_outputs {
    cridcalc_array2 sci, err, dq, samp, time;
    cridcalc_array3 sample_dq;
} cridcalc_outputs;

/* Result planes beyond cridcalc_outputs (1.2), which keeps its 1.1 layout:
 * the two parts of the variance of each pixel's slope that the optimal
 * method reports, var_poisson from the pixel's own signal (shot noise) and
 * var_rnoise from the read noise, float32 [row][col], in the units of err
 * squared; their sum is err squared. A plane whose data is NULL is not
 * written; the exact method writes 0 in both. They follow the rules of
 * cridcalc_outputs (no overlap with any other array, no shared elements).
 * struct_size is the size of the struct the caller was built with (start
 * from CRIDCALC_EXTRA_OUTPUTS_INIT); later versions add planes at the end
 * only, and a plane beyond a caller's struct_size is not written. */
typedef struct cridcalc_extra_outputs {
    uint32_t struct_size;
    cridcalc_array2 var_poisson, var_rnoise;
} cridcalc_extra_outputs;

#define CRIDCALC_EXTRA_OUTPUTS_INIT {sizeof(cridcalc_extra_outputs), {NULL, {0, 0}}, {NULL, {0, 0}}}

/* Codes of cridcalc_outcome.status. Refusals 1 to 5 and 8 happen before any
 * output is written (and before any tile is loaded); 7 ends the exposure
 * after the tiles already stored. 9 is found while the samples are read:
 * each block of pixels is checked just before it is fitted, so a refused
 * cridcalc_fit_arrays may have written results of other blocks (not to be
 * used), and cridcalc_fit_tiles has stored the tiles before the one that
 * holds the sample, not that one nor any later. Its text names the first
 * such sample in row-major order (of the tile, for tiles), whatever the
 * thread count. */
enum {
    CRIDCALC_ARRAYS_OK = 0,
    CRIDCALC_ARRAYS_E_SIZE = 1,      /* a size or thread count is zero (threads: negative), or too large */
    CRIDCALC_ARRAYS_E_READS = 2,     /* reads above CRIDCALC_MAX_READS, or 1 with zread_switch 1 (multi-sample) */
    CRIDCALC_ARRAYS_E_LAYOUT = 3,    /* a null, misaligned or self-overlapping array */
    CRIDCALC_ARRAYS_E_OVERLAP = 4,   /* an output overlaps an input or another output */
    CRIDCALC_ARRAYS_E_NO_MEMORY = 5, /* the call's buffers or its threads' scratch could not be allocated */
    CRIDCALC_ARRAYS_E_LIBRARY = 6,   /* no longer returned (1.0: do_cridcalc refused a tile) */
    CRIDCALC_ARRAYS_E_STOPPED = 7,   /* a tile callback asked to stop */
    CRIDCALC_ARRAYS_E_SETTING = 8,   /* a setting outside its allowed values, or a struct_size not known */
    CRIDCALC_ARRAYS_E_INPUT = 9      /* a time that is not finite or not increasing, or a negative err */
};

/* Size of cridcalc_outcome.text, terminating NUL included. */
#define CRIDCALC_OUTCOME_TEXT_SIZE 256

typedef struct cridcalc_outcome {
    int32_t status;                        /* CRIDCALC_ARRAYS_* */
    char text[CRIDCALC_OUTCOME_TEXT_SIZE]; /* "" on success, else why it was refused */
    float threshold_used;                  /* the threshold the step used (4 for 0) */
    int32_t step_performed;                /* 0 when the readout mode skipped the step */
} cridcalc_outcome;

/* Receives each library message; `warning` is 1 for a warning line. */
typedef void (*cridcalc_message_fn)(const char *text, int warning, void *user);

/* Returns 0 when struct_size is one this library knows and every field is
 * allowed (the table's low to high, and 0 where the table allows it);
 * else CRIDCALC_ARRAYS_E_SETTING, with a text that names the field, its
 * value and what it may be (CRIDCALC_ARRAYS_E_LAYOUT for NULL). Every entry
 * that takes settings makes this check first. `outcome` may be NULL. */
CRIDCALC_ARRAYS_API int32_t cridcalc_check_settings(const cridcalc_settings *settings, cridcalc_outcome *outcome);

/* Sets the setting called `name` (its field name, as in the table) to
 * `value`, a number as a front end holds it, wider than the field: a CHOICE
 * takes its code, a SWITCH 0 or 1. Refuses with CRIDCALC_ARRAYS_E_SETTING,
 * changing nothing, when no setting has that name or the field lies beyond
 * struct_size, or when the value is not allowed, including a value the
 * field's type would not hold as given (a threshold of 1e-50, which as a
 * float is 0, the default; 3.5e38, beyond a float). Then outcome's text
 * names the setting, the value and what it may be. `outcome` may be NULL. */
CRIDCALC_ARRAYS_API int32_t cridcalc_set_setting(cridcalc_settings *settings, const char *name, double value,
                                                 cridcalc_outcome *outcome);

/* The text of a status code (a fixed English sentence). */
CRIDCALC_ARRAYS_API const char *cridcalc_arrays_strerror(int32_t status);

/* The thread count that `threads` 0 stands for: CRIDCALC_NUM_THREADS from
 * the environment when it holds a number from 1 to CRIDCALC_MAX_THREADS,
 * else the cores this process may run on (sched_getaffinity). */
CRIDCALC_ARRAYS_API int32_t cridcalc_default_threads(void);

/* The warning that CRIDCALC_NUM_THREADS deserves when it is set but holds
 * no thread count that cridcalc_default_threads takes (so that the cores are
 * used), "" otherwise. Written and returned as cridcalc_run_summary_text
 * does; CRIDCALC_REPORT_TEXT_SIZE holds any. */
CRIDCALC_ARRAYS_API size_t cridcalc_threads_warning(char *text, size_t size);

/* Runs the step on a whole exposure held in memory, on up to `threads`
 * threads (0: cridcalc_default_threads(); 1: the calling thread alone).
 * Returns outcome->status (0 on success). `messages` and `outcome` may be
 * NULL. A skipped step (readout mode not multi-sample) is a success with
 * step_performed 0: the five result planes are 0 and sample_dq equals dq.
 * Memory: per thread, the fit's scratch for ramps of `reads` samples (about
 * 2 KB per read) and, for arrays that are not read in place, a block
 * buffer (a block holds about 384 KB of samples, and at least 16 pixels). */
CRIDCALC_ARRAYS_API int32_t cridcalc_fit_arrays_threaded(const cridcalc_shape *shape, const cridcalc_inputs *in,
                                                         const cridcalc_settings *settings,
                                                         const cridcalc_outputs *out, int32_t threads,
                                                         cridcalc_message_fn messages, void *user,
                                                         cridcalc_outcome *outcome);

/* cridcalc_fit_arrays_threaded that also writes the planes of `extra`
 * (1.2; NULL: none). */
CRIDCALC_ARRAYS_API int32_t cridcalc_fit_arrays_extra(const cridcalc_shape *shape, const cridcalc_inputs *in,
                                                      const cridcalc_settings *settings, const cridcalc_outputs *out,
                                                      const cridcalc_extra_outputs *extra, int32_t threads,
                                                      cridcalc_message_fn messages, void *user,
                                                      cridcalc_outcome *outcome);

/* cridcalc_fit_arrays_threaded with threads 1 (the 1.0 entry). */
CRIDCALC_ARRAYS_API int32_t cridcalc_fit_arrays(const cridcalc_shape *shape, const cridcalc_inputs *in,
                                                const cridcalc_settings *settings, const cridcalc_outputs *out,
                                                cridcalc_message_fn messages, void *user,
                                                cridcalc_outcome *outcome);

/* Streaming: one tile of the exposure, as views into a buffer that the
 * interface holds for it. The tile covers rows [row0, row0+rows) and columns
 * [col0, col0+cols) of the exposure; in and out index the tile itself
 * ([read][r - row0][c - col0]), reads in time order as above. */
typedef struct cridcalc_tile {
    int64_t row0, col0, rows, cols, reads;
    cridcalc_inputs in;   /* to be filled by the `load` callback */
    cridcalc_outputs out; /* results, valid in the `store` callback; out.sample_dq is in.dq after the step */
    /* (1.2) the variance parts, valid in the `store` callback: planes of
     * the tile for the optimal method, data NULL for the exact one */
    cridcalc_extra_outputs extra;
} cridcalc_tile;

/* A tile callback: returns 0 to go on, anything else to stop the exposure
 * (the call then returns CRIDCALC_ARRAYS_E_STOPPED). */
typedef int (*cridcalc_tile_fn)(const cridcalc_tile *tile, void *user);

/* Runs the step tile by tile without holding the exposure in memory: for
 * each tile, load() writes the tile's samples into tile->in, the step runs,
 * and store() takes the results from tile->out. Tiles are loaded strip by
 * strip (256 rows each, top to bottom) and left to right within a strip,
 * and stored in the same order. Every tile of a strip is stored before any
 * tile of the next strip is loaded, so a caller that reads its file in
 * strips of rows needs one strip at a time. With one thread each tile is
 * stored before the next is loaded; with more, two tiles are in flight:
 * the next tile is loaded, and the one before stored once fitted, while
 * the other threads fit. load(), store() and `messages` always run on the
 * calling thread, one at a time, never while another callback runs; they
 * may do anything the calling thread may, including calling this interface
 * again. A tile's buffers are reused for later tiles: load() must write
 * every element of every plane of tile->in, and store() must take what it
 * keeps before it returns. `store` may be NULL. A skipped step visits the
 * tiles too: the result planes are then 0 and out.sample_dq is in.dq
 * unchanged. When load() stops, the tiles loaded before it are still
 * fitted and stored. */
CRIDCALC_ARRAYS_API int32_t cridcalc_fit_tiles_threaded(const cridcalc_shape *shape,
                                                        const cridcalc_settings *settings, cridcalc_tile_fn load,
                                                        cridcalc_tile_fn store, void *tile_user, int32_t threads,
                                                        cridcalc_message_fn messages, void *user,
                                                        cridcalc_outcome *outcome);

/* cridcalc_fit_tiles_threaded with threads 1 (the 1.0 entry). */
CRIDCALC_ARRAYS_API int32_t cridcalc_fit_tiles(const cridcalc_shape *shape, const cridcalc_settings *settings,
                                               cridcalc_tile_fn load, cridcalc_tile_fn store, void *tile_user,
                                               cridcalc_message_fn messages, void *user,
                                               cridcalc_outcome *outcome);

/* Writes the settings of an exposure of `reads` reads (1 to
 * CRIDCALC_MAX_READS) into the fields of the info record that do_cridcalc
 * reads (sample_count, readout_mode, data_units, reject_threshold,
 * reject_first, zread_switch, zread_time) and no other byte: the record
 * that gives do_cridcalc's records the results this interface gives. This
 * interface itself takes its settings through this mapping. A NULL
 * argument writes nothing. */
CRIDCALC_ARRAYS_API void cridcalc_settings_to_info(const cridcalc_settings *settings, int64_t reads,
                                                   ExposureInfo *info);

/* The settings that an info record holds, read from the same fields (the
 * reads are its sample_count), the others at their defaults, into the
 * `size` bytes of *settings as cridcalc_init_settings fills them; all zero
 * for a NULL record. Returns 0, or CRIDCALC_ARRAYS_E_SETTING for a size
 * below CRIDCALC_SETTINGS_SIZE_1_2. */
CRIDCALC_ARRAYS_API int32_t cridcalc_init_settings_of_info(cridcalc_settings *settings, uint32_t size,
                                                           const ExposureInfo *info);

/* The same in the struct this header declares, compiled into the caller.
 * (The exported symbol of this name gives the 1.1 layout.) */
static inline cridcalc_settings cridcalc_settings_of_info(const ExposureInfo *info)
{
    cridcalc_settings settings;
    cridcalc_init_settings_of_info(&settings, sizeof settings, info);
    return settings;
}

/* The library's check of one setting as a host holds it, before the host
 * narrows it into its field, in the IDL host's calling convention (the IDL
 * routine CRIDCALC calls it through CALL_EXTERNAL): argv[0] the setting's
 * name (its field name, NUL-terminated), argv[1] the value as a double,
 * argv[2] a buffer of CRIDCALC_OUTCOME_TEXT_SIZE bytes. Returns 0 when the
 * value is allowed; else CRIDCALC_ARRAYS_E_SETTING with the text of
 * cridcalc_set_setting in the buffer; 1 for an argument count other than 3. */
CRIDCALC_ARRAYS_API int32_t cridcalc_check_setting(int32_t argc, void *argv[]);

/* 1 when a pixel takes its result straight from its zeroth read instead of
 * a fit, else 0: in a multi-sample step with zread_switch 1, when the first
 * read after the zeroth read (trigger_dq, read 1's stored word) carries
 * ZREAD_TRIGGER_FLAG and the zeroth read (zeroth_dq, read 0's stored word)
 * carries nothing but PASS_FLAGS bits. NULL settings give 0. */
CRIDCALC_ARRAYS_API int32_t cridcalc_takes_zeroth_read(const cridcalc_settings *settings, int16_t zeroth_dq,
                                                       int16_t trigger_dq);

/* The same test for a plane of pixels: taken[r][c] (uint8) becomes 1 for
 * each pixel that takes its zeroth read, else 0, from its read 0 and read 1
 * words (int16 planes [row][col], strides in bytes as above). Only `taken`
 * is written; it may not overlap the others. Returns 0, or the status of a
 * refusal (sizes, layout, overlap), made before anything is written. */
CRIDCALC_ARRAYS_API int32_t cridcalc_zeroth_read_pixels(const cridcalc_settings *settings, int64_t rows, int64_t cols,
                                                        const cridcalc_array2 *zeroth_dq,
                                                        const cridcalc_array2 *trigger_dq,
                                                        const cridcalc_array2 *taken, cridcalc_outcome *outcome);

/* How the step treated one sample of a pixel: cridcalc_explain_pixel's
 * roles. In the exact method, "stitched out" samples split the ramp: their
 * step in value and time is removed from every later sample; "left out"
 * ones split nothing. In the optimal method every read enters the fit
 * through the differences with its neighbours, the zeroth read included:
 * a read flagged beforehand, forced, or found outlying (SPIKE) is left out
 * with both of its differences; at a jump (JUMP, the read where it starts)
 * only the difference ending at that read is left out, so the read itself
 * is still used; a good read whose two differences are both left out is
 * NOT_FITTED. */
enum {
    CRIDCALC_ROLE_FITTED = 0,        /* in the last fit */
    CRIDCALC_ROLE_ZEROTH = 1,        /* the zeroth read: never fitted (exact method) */
    CRIDCALC_ROLE_SPIKE = 2,         /* rejected by the fit as a spike (an outlying read): left out */
    CRIDCALC_ROLE_JUMP = 3,          /* rejected by the fit at a jump: stitched out (optimal: its step left out) */
    CRIDCALC_ROLE_FORCED = 4,        /* one of samples 1..reject_first: stitched out (optimal: left out) */
    CRIDCALC_ROLE_FLAGGED = 5,       /* its stored word rejected it (other than PASS_FLAGS): stitched out
                                      * (optimal: left out) */
    CRIDCALC_ROLE_FLAGGED_SPIKE = 6, /* its stored word holds SPIKE_FLAG: left out */
    CRIDCALC_ROLE_SUBSTITUTED = 7,   /* the zeroth read, whose values are the pixel's result */
    CRIDCALC_ROLE_NOT_FITTED = 8     /* a later read of a substituted pixel, any read of a skipped step, or
                                      * (optimal) a good read none of whose differences is kept */
};

/* One pixel's result, as the five result planes hold it. */
typedef struct cridcalc_pixel_result {
    float sci, err, time;
    int16_t dq, samp;
} cridcalc_pixel_result;

/* Runs the step on one pixel's ramp of `reads` samples (contiguous arrays,
 * time order, as cridcalc_inputs holds them for one pixel) and tells how it
 * treated each sample. The result and sample_dq (every read's word after the
 * step) are the bits that cridcalc_fit_arrays gives the pixel in any
 * exposure; roles[m] is the CRIDCALC_ROLE_* of sample m. The inputs are only
 * read; sample_dq and roles may be NULL when not wanted, and sample_dq may
 * be dq itself. Messages are not reported. The refusals are those of
 * cridcalc_fit_arrays (a NULL input or result is CRIDCALC_ARRAYS_E_LAYOUT). */
CRIDCALC_ARRAYS_API int32_t cridcalc_explain_pixel(int64_t reads, const float *sci, const float *err,
                                                   const int16_t *dq, const float *time,
                                                   const cridcalc_settings *settings, cridcalc_pixel_result *result,
                                                   int16_t *sample_dq, uint8_t *roles, cridcalc_outcome *outcome);

/* What a run did, counted over the pixels that were fitted (every pixel
 * but those that took their zeroth read's values). */
typedef struct cridcalc_run_counts {
    int64_t fitted;         /* pixels fitted */
    int64_t with_jumps;     /* ... with at least one read flagged as a jump (CR_FLAG) */
    int64_t with_spikes;    /* ... with at least one read flagged as a spike (SPIKE_FLAG) */
    int64_t no_good_sample; /* ... left without a good sample (samp 0) */
    int64_t nan_results;    /* ... whose slope is NaN */
    int64_t no_usable_err;  /* ... with good samples but sigma 0: no err of theirs was usable */
} cridcalc_run_counts;

/* Adds the pixels of an exposure's results to *counts (which the caller
 * zeroes first, so that the tiles or blocks of one exposure add up). Reads
 * out->sci, err, samp and sample_dq (the reads' words after the step) of an
 * exposure of `shape` run with `settings`; a step not performed adds
 * nothing. Returns 0, or the status of a refusal (NULL arguments, sizes,
 * layouts), made before anything is counted. */
CRIDCALC_ARRAYS_API int32_t cridcalc_count_results(const cridcalc_shape *shape, const cridcalc_settings *settings,
                                                   int32_t step_performed, const cridcalc_outputs *results,
                                                   cridcalc_run_counts *counts, cridcalc_outcome *outcome);

/* The run's summary as one line ("65536 pixels fitted, 1218 with jumps,
 * ..."), or why nothing was fitted. Writes at most `size` bytes, NUL
 * included, and returns the length of the whole text (as snprintf). */
CRIDCALC_ARRAYS_API size_t cridcalc_run_summary_text(const cridcalc_run_counts *counts,
                                                     const cridcalc_settings *settings, int32_t step_performed,
                                                     char *text, size_t size);

/* The warning that settings deserve for an exposure of `reads` reads, ""
 * when they deserve none: a reject_first that rejects every read after the
 * zeroth read, so that no pixel has a sample to fit. Written and returned
 * as cridcalc_run_summary_text does. */
CRIDCALC_ARRAYS_API size_t cridcalc_settings_warning(const cridcalc_settings *settings, int64_t reads, char *text,
                                                     size_t size);

/* Room for any text of cridcalc_run_summary_text and
 * cridcalc_settings_warning, NUL included. */
#define CRIDCALC_REPORT_TEXT_SIZE 256

#ifdef __cplusplus
}
#endif

#endif
