"""cridcalc.fit against libcridcalc's own entry point, and its handling of
arrays, settings, errors, messages and threads."""
import contextlib
import gc
import logging
import os
import subprocess
import sys
import threading
import warnings
import weakref

import numpy as np
import pytest

import cridcalc
from conftest import assert_same_result, make_exposure, run_reference, same_bits

SIZES = [(2, 1, 1), (10, 257, 300), (5, 3, 700), (26, 33, 17)]
OPTIONS = [
    {},
    {"units": "rate"},
    {"threshold": 3.0, "reject_first": 2},
    {"reject_first": 40},
    {"zread_switch": True, "zread_time": 1.25},
    {"readout_mode": "single"},
]


@pytest.mark.parametrize("options", OPTIONS, ids=lambda o: ",".join(f"{k}={v}" for k, v in o.items()) or "defaults")
@pytest.mark.parametrize("size", SIZES, ids=lambda s: "x".join(map(str, s)))
def test_same_bits_as_do_cridcalc_on_records(tmp_path, size, options):
    arrays = make_exposure(*size, seed=sum(size), units=options.get("units", "counts"))
    expected, printed = run_reference(tmp_path, arrays, options)
    warns = options.get("readout_mode") == "single" or options.get("reject_first", 0) >= size[0] - 1
    with pytest.warns(UserWarning) if warns else _no_warning():
        result = cridcalc.fit(*arrays, **options)
    assert_same_result(result, expected)
    assert result.threshold == expected["threshold"]
    assert result.step_performed == bool(expected["step_performed"])
    # The reference prints the messages once per 256 x 256 tile; fit gives them once.
    tiles = len(expected["codes"])
    assert printed == "".join(text if text.endswith("\n") else text + "\n" for text in result.messages) * tiles


@contextlib.contextmanager
def _no_warning():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        yield


def _variants(arrays):
    """The same exposure in other dtypes, layouts and containers."""
    sci, err, dq, time = arrays
    big_endian = [a.astype(a.dtype.newbyteorder(">")) for a in arrays]
    padded = [np.zeros((a.shape[0], a.shape[1] * 2, a.shape[2] * 3), a.dtype) for a in arrays]
    for p, a in zip(padded, arrays):
        p[:, ::2, ::3] = a
    flipped = [np.ascontiguousarray(a[::-1])[::-1] for a in arrays]  # stored last read first
    return {
        "float64 and int64": (sci.astype(np.float64), err.astype(np.float64), dq.astype(np.int64), time.astype(np.float64)),
        "big-endian": tuple(big_endian),
        "strided views": tuple(p[:, ::2, ::3] for p in padded),
        "read axis reversed in memory": tuple(flipped),
        "Fortran order": tuple(np.asfortranarray(a) for a in arrays),
        "uint16 dq": (sci, err, dq.view(np.uint16), time),
        "broadcast time": (sci, err, dq, np.broadcast_to(time[:, :1, :1], time.shape)),
        "nested lists": (sci.tolist(), err.tolist(), dq.tolist(), time.tolist()),
    }


def test_any_dtype_and_layout_gives_the_same_bits():
    arrays = make_exposure(6, 20, 270, seed=4)
    arrays[2][3, 4, 5] |= np.int16(-0x8000)  # the top bit of a flag word, as uint16 holds 32768
    reference = cridcalc.fit(*arrays)
    for name, variant in _variants(arrays).items():
        result = cridcalc.fit(*variant)
        assert_same_result(result, vars(reference)), name


def test_broadcast_arguments_give_the_bits_of_full_arrays():
    sci, err, dq, time = make_exposure(6, 20, 30, seed=9)
    err_plane, flat_err = err[:, :1, :], np.float32(21.5)
    cases = {
        "time per read": ((sci, err, dq, time[:, 0, 0]), (sci, err, dq, time)),
        "time per read, float64 list": ((sci, err, dq, time[:, 0, 0].tolist()), (sci, err, dq, time)),
        "err scalar, dq None": ((sci, flat_err, None, time), (sci, np.full(sci.shape, flat_err), np.zeros_like(dq), time)),
        "err per read and row": ((sci, err_plane, dq, time), (sci, np.repeat(err_plane, 20, axis=1), dq, time)),
        "dq per read": ((sci, err, dq[:, :1, :1], time), (sci, err, np.repeat(np.repeat(dq[:, :1, :1], 20, 1), 30, 2), time)),
    }
    for name, (broadcast, full) in cases.items():
        assert_same_result(cridcalc.fit(*broadcast, threshold=3), vars(cridcalc.fit(*full, threshold=3))), name


@pytest.mark.parametrize("make", [
    lambda a: a,
    lambda a: np.zeros((a.shape[0], a.shape[1], a.shape[2] * 2), a.dtype)[:, :, ::2],
    lambda a: a[::-1],
], ids=["contiguous", "strided", "reversed"])
def test_aligned_float32_input_is_used_without_a_copy(make):
    sci, err, dq, time = (make(a) for a in make_exposure(3, 4, 5, seed=1))
    used = cridcalc._fit._prepared(sci, err, dq, time)
    for given, passed in zip((sci, err, dq, time), used):
        assert np.shares_memory(given, passed)
    broadcast = cridcalc._fit._prepared(sci, 2.0, None, np.arange(3.0))
    assert broadcast.err.strides == broadcast.dq.strides == (0, 0, 0) and broadcast.time.strides[1:] == (0, 0)


def test_the_result_keeps_none_of_the_inputs():
    arrays = [np.array(a) for a in make_exposure(4, 6, 7, seed=1)]
    watched = [weakref.ref(a) for a in arrays]
    result = cridcalc.fit(*arrays)
    del arrays
    gc.collect()
    assert all(ref() is None for ref in watched) and result.sci.shape == (6, 7)


def test_inputs_are_never_modified():
    arrays = make_exposure(10, 40, 300, seed=7)
    before = [a.copy() for a in arrays]
    result = cridcalc.fit(*arrays, zread_switch=True)
    assert np.count_nonzero(result.sample_dq & (cridcalc.SPIKE_FLAG | cridcalc.CR_FLAG)) > 0
    for a, b in zip(arrays, before):
        assert same_bits(a, b)
    assert not np.shares_memory(result.sample_dq, arrays[2])


def _arrays(shape=(3, 4, 5), **replace):
    arrays = dict(zip(("sci", "err", "dq", "time"), make_exposure(*shape, seed=2)))
    arrays.update(replace)
    return arrays


@pytest.mark.parametrize("arrays, options, error, text", [
    (_arrays(sci=np.ones((3, 4, 5), complex)), {}, TypeError, "sci must hold real numbers"),
    (_arrays(err=np.full((3, 4, 5), "x")), {}, TypeError, "err must hold real numbers"),
    (_arrays(time=np.ones((3, 4, 5), bool)), {}, TypeError, "time must hold real numbers"),
    (_arrays(dq=np.zeros((3, 4, 5), np.float32)), {}, TypeError, "dq must hold integers"),
    (_arrays(dq=np.full((3, 4, 5), 65536, np.int32)), {}, ValueError, "found 65536 to 65536"),
    (_arrays(dq=np.full((3, 4, 5), -32769, np.int64)), {}, ValueError, "-32768 to 65535"),
    (_arrays(err=np.ones((3, 4, 6), np.float32)), {}, ValueError,
     r"err of shape \(3, 4, 6\) does not broadcast to the shape of sci \(nreads, nrows, ncols\) \(3, 4, 5\)"),
    (_arrays(time=np.arange(4.0)), {}, ValueError, r"time of shape \(4,\) holds one time per read, but sci has 3"),
    (_arrays(shape=(4, 5, 1), sci=np.ones((4, 5)), err=np.ones((4, 5)), dq=np.zeros((4, 5), int),
             time=np.ones((4, 5))), {}, ValueError, "sci must have 3 axes"),
    (_arrays(), {"units": "adu"}, ValueError, "units must be 'counts' or 'rate'"),
    (_arrays(), {"readout_mode": 2}, ValueError, "readout_mode must be 'multi' or 'single'"),
    (_arrays(), {"reject_first": 2.5}, TypeError, "reject_first must be an integer, not float 2.5"),
    (_arrays(), {"reject_first": True}, TypeError, "reject_first must be an integer, not bool"),
    (_arrays(), {"threshold": "5"}, TypeError, r"threshold must be a real number \(rejection threshold in sigma.*\), not str '5'"),
    (_arrays(), {"zread_time": None}, TypeError, "zread_time must be a real number"),
    (_arrays(), {"zread_switch": "False"}, TypeError, "zread_switch must be True or False, not str 'False'"),
    (_arrays(), {"zread_switch": 1}, TypeError, "zread_switch must be True or False, not int 1"),
], ids=lambda v: None)
def test_bad_arguments_are_refused_with_a_clear_text(arrays, options, error, text):
    with pytest.raises(error, match=text):
        cridcalc.fit(**arrays, **options)


THRESHOLD_RANGE = r"it must be 0 \(for the default\) or a number from 1\.17549e-38 to 3\.40282e\+38$"


# The library's refusal, with the keyword and the value as given first: the
# values a float cannot hold as given (1e39 would be infinite, 1e-50 zero,
# the default) included.
@pytest.mark.parametrize("options, text", [
    ({"threshold": -1.0}, r"^threshold=-1\.0: reject_threshold -1 is not allowed: " + THRESHOLD_RANGE),
    ({"threshold": float("nan")}, r"^threshold=nan: reject_threshold nan is not allowed: " + THRESHOLD_RANGE),
    ({"threshold": 1e39}, r"^threshold=1e\+39: reject_threshold 1e\+39 is not allowed: " + THRESHOLD_RANGE),
    ({"threshold": 1e-50}, r"^threshold=1e-50: reject_threshold 1e-50 is not allowed: " + THRESHOLD_RANGE),
    ({"reject_first": -1}, r"^reject_first=-1: reject_first -1 is not allowed: it must be a whole number from 0 to 32767$"),
    ({"reject_first": 32768}, r"^reject_first=32768: reject_first 32768 is not allowed"),
    ({"zread_time": float("inf")}, r"^zread_time=inf: zread_time inf is not allowed: it must be a number from "),
], ids=lambda v: None)
def test_settings_outside_their_values_are_refused_in_the_librarys_words(options, text):
    with pytest.raises(ValueError, match=text):
        cridcalc.fit(**_arrays(), **options)


def _time_with(read, value, shape=(3, 4, 5)):
    time = np.broadcast_to(np.arange(1.0, shape[0] + 1, dtype=np.float32)[:, None, None], shape).copy()
    time[read, 2, 3] = value
    return time


@pytest.mark.parametrize("arrays, text", [
    (_arrays(time=_time_with(1, np.nan)), r"^time of pixel \(row 2, column 3\), read 1: nan is not finite$"),
    (_arrays(time=_time_with(2, 1.5)), r"^time of pixel \(row 2, column 3\), read 2: 1\.5 is not after read 1's 2$"),
    (_arrays(time=np.array([1.0, 1.0, 2.0])), r"^time of read 1: 1 is not after read 0's 1$"),
    (_arrays(err=-np.ones((3, 4, 5))), r"^err of pixel \(row 0, column 0\), read 0: -1 is negative"),
    (tuple(a[::-1] for a in make_exposure(4, 3, 5, seed=1)),
     r"^time of pixel \(row 0, column 0\), read 1: .* is not after read 0's .*: time decreases from index 0 to the "
     r"last read: the read axis is probably in FITS order \(the last read first\)"),
], ids=["NaN time", "time not increasing", "one time column", "negative err", "reads in FITS order"])
def test_samples_without_meaning_are_refused_in_the_librarys_words(arrays, text):
    given = arrays if isinstance(arrays, tuple) else tuple(arrays[name] for name in ("sci", "err", "dq", "time"))
    with pytest.raises(ValueError, match=text):
        cridcalc.fit(*given)


@pytest.mark.parametrize("shape, options, text", [
    ((1, 4, 5), {"zread_switch": True}, "1 read with zread_switch 1"),
    ((32768, 1, 1), {}, "32768 reads: the records hold at most 32767"),
    ((3, 0, 5), {}, "sizes must be positive"),
], ids=["one read with zread_switch", "too many reads", "no rows"])
def test_the_interface_refuses_what_the_library_cannot_serve(shape, options, text):
    sci = np.ones(shape, np.float32)
    with pytest.raises(ValueError, match=text):
        cridcalc.fit(sci, sci, np.zeros(shape, np.int16), sci, **options)


@pytest.mark.parametrize("options, lines, records", [
    ({}, [" CRIDCALC using 4 sigma rejection threshold;"], ["CRIDCALC using 4 sigma rejection threshold"]),
    ({"threshold": 2.5, "reject_first": 2},
     [" CRIDCALC using 2.5 sigma rejection threshold", "          and rejecting first 2 samples for all pixels;"],
     ["CRIDCALC using 2.5 sigma rejection threshold and rejecting first 2 samples for all pixels"]),
])
def test_settings_go_to_the_logger_one_clean_record_per_message(caplog, options, lines, records):
    with caplog.at_level(logging.INFO, logger="cridcalc"):
        result = cridcalc.fit(*make_exposure(4, 300, 2, seed=3), **options)
    assert [(r.name, r.levelno, r.getMessage()) for r in caplog.records] == [
        ("cridcalc", logging.INFO, text) for text in records]
    assert list(result.messages) == lines


def test_single_read_mode_is_one_warning_and_skips(caplog):
    sci, err, dq, time = make_exposure(4, 5, 6, seed=5)
    with caplog.at_level(logging.INFO, logger="cridcalc"), warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = cridcalc.fit(sci, err, dq, time, readout_mode="single")
    assert [(w.category, str(w.message)) for w in caught] == [
        (UserWarning, "CRIDCALC not yet implemented; will be skipped")]
    assert caplog.records == []
    assert not result.step_performed
    assert same_bits(result.sample_dq, dq)
    for name in ("sci", "err", "dq", "samp", "time"):
        assert not getattr(result, name).any()


def test_threads_each_get_their_serial_result():
    exposures = [make_exposure(8, 300, 260, seed=seed) for seed in range(6)]
    serial = [cridcalc.fit(*arrays, threshold=3.0 + seed) for seed, arrays in enumerate(exposures)]
    parallel = [None] * len(exposures)
    start = threading.Barrier(len(exposures))

    def work(k):
        start.wait()
        parallel[k] = cridcalc.fit(*exposures[k], threshold=3.0 + k)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(len(exposures))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for one, other in zip(parallel, serial):
        assert_same_result(one, vars(other))
        assert one.threshold == other.threshold and one.messages == other.messages


@pytest.mark.parametrize("arrays, options, text", [
    (make_exposure(4, 3, 5, seed=1), {"reject_first": 10},
     "^reject_first 10 rejects every one of the 3 reads after the zeroth read: no pixel has a sample to fit$"),
], ids=["reject_first beyond the reads"])
def test_arguments_that_cannot_give_a_fit_warn(arrays, options, text):
    with pytest.warns(UserWarning, match=text):
        cridcalc.fit(*arrays, **options)


def test_a_script_prints_one_warning_and_no_log_lines():
    code = ("import numpy as np, cridcalc; a = np.ones((3, 2, 2), np.float32); "
            "cridcalc.fit(a, a, None, np.arange(3)); cridcalc.fit(a, a, None, np.arange(3), readout_mode='single')")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert done.stdout == "" and done.stderr.count("UserWarning") == 1 and "CRIDCALC using" not in done.stderr


def test_pixels_without_a_usable_uncertainty_are_counted_and_rates_given_in_both_units():
    time = np.arange(5, dtype=np.float32) * 10
    sci = np.broadcast_to(5 * time[:, None, None], (5, 2, 3)).copy()
    err = np.ones_like(sci)
    err[:, 0, 0] = 0  # no uncertainty: sci, err 0, yet samp counts the samples
    dq = np.zeros(sci.shape, np.int16)
    dq[1:, 1, 2] = 4  # no good sample: time 0
    counts = cridcalc.fit(sci, err, dq, time)
    assert (counts.sci[0, 0], counts.err[0, 0], counts.samp[0, 0]) == (0, 0, 4)
    assert (counts.summary().without_usable_err, counts.summary().without_good_sample) == (1, 1)
    rates = cridcalc.fit(sci / np.maximum(time, 1)[:, None, None], err / np.maximum(time, 1)[:, None, None], dq, time,
                         units="rate")
    assert rates.rate is rates.sci and rates.rate_err is rates.err
    for result in (counts, rates):
        assert np.allclose(result.rate[0, 1:], 5.0, rtol=1e-5) and result.rate[1, 2] == 0


def test_every_thread_count_gives_the_same_bits():
    arrays = make_exposure(10, 257, 300, seed=7)
    serial = cridcalc.fit(*arrays, threshold=3.0, threads=1)
    for threads in (2, 3, None):
        assert_same_result(cridcalc.fit(*arrays, threshold=3.0, threads=threads), vars(serial))


@pytest.mark.parametrize("threads, error", [(0, ValueError), (-2, ValueError), (1.5, TypeError), (True, TypeError),
                                             (2**31, ValueError), (2**32, ValueError), (2**32 + 3, ValueError),
                                             (1025, ValueError)])
def test_bad_thread_counts_are_refused(threads, error):
    """Counts the interface's 32-bit argument would wrap are refused too."""
    with pytest.raises(error, match=f"threads must be .*{threads}" if error is ValueError else "threads"):
        cridcalc.fit(*make_exposure(3, 4, 5, seed=1), threads=threads)


@pytest.mark.parametrize("value", ["0", "abc", "2.5", "1025"])
def test_an_unusable_thread_environment_warns_once_and_uses_the_cores(value):
    code = ("import warnings, numpy as np, cridcalc; warnings.simplefilter('always'); "
            "a = np.ones((3, 2, 2), np.float32); cridcalc.fit(a, a, None, np.arange(3)); "
            "cridcalc.fit(a, a, None, np.arange(3))")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True,
                          env={**os.environ, "CRIDCALC_NUM_THREADS": value})
    cores = len(os.sched_getaffinity(0))
    assert done.stderr.count("UserWarning") == 1, done.stderr
    assert (f"CRIDCALC_NUM_THREADS is '{value}', not a whole number from 1 to 1024: running on the {cores} cores"
            in done.stderr), done.stderr


def test_quantities_are_taken_in_their_units_and_masks_refused():
    import astropy.units as u

    sci, err, dq, time = make_exposure(4, 3, 5, seed=2)
    expected = cridcalc.fit(sci, err, dq, time)
    assert_same_result(cridcalc.fit(sci * u.count, err * u.dimensionless_unscaled, dq, (time / 60.0) * u.min),
                       vars(expected))
    for arrays, text in [((sci * u.m, err, dq, time), "sci is a Quantity in m, but it must be counts or dimensionless"),
                         ((sci, err, dq, time * u.m), "time is a Quantity in m, but it must be a time")]:
        with pytest.raises(ValueError, match=text):
            cridcalc.fit(*arrays)
    with pytest.raises(TypeError, match=r"sci is a masked array.*pass .* the mask as dq"):
        cridcalc.fit(np.ma.masked_greater(sci, 100.0), err, dq, time)


def test_the_package_holds_the_numbers_of_the_headers():
    from pathlib import Path

    from cridcalc import _constants, _header_constants
    include = Path(__file__).resolve().parents[2] / "include" / "cridcalc"
    headers = _header_constants.header_constants(include)
    used = {name: value for name, value in vars(_constants).items() if name.isupper() and name != "SETTINGS"}
    assert used and all(headers[name] == value for name, value in used.items())
    assert _constants.SETTINGS == _header_constants.settings_table(include, headers)


def test_the_setting_keywords_of_fit_are_the_rows_of_the_librarys_table():
    import dataclasses
    import inspect

    from cridcalc import _constants
    from cridcalc._fit import Options
    table = {row["python"]: row for row in _constants.SETTINGS}
    parameters = inspect.signature(cridcalc.fit).parameters
    keywords = {name for name, p in parameters.items() if p.kind is p.KEYWORD_ONLY} - {"threads"}
    assert keywords == set(table) == {field.name for field in dataclasses.fields(Options)}
    for keyword, row in table.items():
        default = parameters[keyword].default
        assert (row["choices"][default] if row["form"] == "CHOICE" else default) == row["fallback"], keyword
        assert Options.__dataclass_fields__[keyword].default == default, keyword
        assert f"\n    {keyword} : " in cridcalc.fit.__doc__, keyword


def test_the_optimal_method_splits_its_variance_and_leaves_out_outliers_of_both_signs():
    arrays = make_exposure(12, 20, 30, seed=4)
    result = cridcalc.fit(*arrays, method="optimal", read_noise=20.0)
    assert result.threshold == 4.5
    fitted = result.samp > 0
    np.testing.assert_allclose((result.var_poisson + result.var_rnoise)[fitted], (result.err ** 2)[fitted], rtol=1e-5)
    exact = cridcalc.fit(*arrays)
    assert not np.any(exact.var_poisson) and not np.any(exact.var_rnoise)
    # A noise-free ramp at 5 counts/s with one read 5 err low, one 5 err
    # high, and a gain that makes the read noise all the noise.
    time = 10.0 * np.arange(1, 9, dtype=np.float32)
    sci = np.broadcast_to((5.0 * time)[:, None, None], (8, 1, 2)).copy()
    sci[3, 0, 0] -= 5.0
    sci[5, 0, 1] += 5.0
    ramp = cridcalc.fit(sci, 1.0, None, time, method="optimal", gain=1e6)
    np.testing.assert_allclose(ramp.rate, 5.0, rtol=1e-6)
    assert (ramp.sample_dq[:, 0, 0] == np.where(np.arange(8) == 3, cridcalc.SPIKE_FLAG, 0)).all()
    assert (ramp.sample_dq[:, 0, 1] == np.where(np.arange(8) == 5, cridcalc.SPIKE_FLAG, 0)).all()


@pytest.mark.parametrize("options, error, text", [
    ({"method": "fast"}, ValueError, r"method must be 'exact' or 'optimal', not 'fast'"),
    ({"method": "optimal", "gain": 0.0}, ValueError, r"^gain=0\.0: gain 0 is not allowed"),
    ({"method": "optimal", "read_noise": -1.0}, ValueError, r"^read_noise=-1\.0: read_noise -1 is not allowed"),
], ids=lambda v: None)
def test_the_optimal_methods_settings_are_checked(options, error, text):
    with pytest.raises(error, match=text):
        cridcalc.fit(**_arrays(), **options)
