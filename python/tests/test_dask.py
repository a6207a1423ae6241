"""cridcalc.dask.fit: lazy, bit for bit the in-memory fit whatever the
chunks, messages once, and on a dask.distributed cluster of processes and
of threads."""
import logging
import pickle
import warnings

import dask
import dask.array as da
import numpy as np
import pytest
from distributed import Client, LocalCluster

import cridcalc
import cridcalc.dask
from conftest import assert_same_result, make_exposure

CHUNKS = {
    "reads split, uneven rows and columns": (2, (30, 40), (25, 25, 40)),
    "one block": (-1, -1, -1),
    "single pixels in a corner": (5, (1, 1, 68), (1, 89)),
}


@pytest.fixture(autouse=True)
def synchronous():
    with dask.config.set(scheduler="synchronous"):
        yield


@pytest.mark.parametrize("options", [{}, {"units": "rate", "threshold": 3.0, "threads": 3},
                                     {"reject_first": 2, "zread_switch": True, "threads": None}],
                         ids=lambda o: ",".join(f"{k}={v}" for k, v in o.items()) or "defaults")
@pytest.mark.parametrize("chunks", CHUNKS.values(), ids=CHUNKS.keys())
def test_the_same_bits_as_the_in_memory_fit(chunks, options):
    sci, err, dq, time = make_exposure(6, 70, 90, seed=3, units=options.get("units", "counts"))
    expected = cridcalc.fit(sci, err, dq, time, **{k: v for k, v in options.items() if k != "threads"})
    lazy = cridcalc.dask.fit(da.from_array(sci, chunks=chunks), da.from_array(err, chunks=(3, 20, 20)), dq,
                             time[:, 0, 0], **options)
    assert lazy.sci.chunks == da.from_array(sci, chunks=chunks).chunks[1:]
    assert lazy.sample_dq.chunks[0] == (6,)
    assert_same_result(lazy.compute(), vars(expected))
    assert (lazy.threshold, lazy.step_performed, lazy.messages) == (expected.threshold, True, expected.messages)
    assert str(lazy.summary()) == str(expected.summary())
    assert np.array_equal(lazy.rate.compute(), expected.rate, equal_nan=True)


def test_broadcast_arguments_reach_the_blocks_with_zero_strides():
    stack = da.ones((4, 10, 12), dtype=np.float32, chunks=(4, 5, 6))
    for name, given in (("err", 2.0), ("time", np.arange(4.0).reshape(-1, 1, 1)), ("dq", np.zeros(12, np.int16))):
        block = cridcalc.dask._aligned(name, given, stack).blocks[0, 1, 1].compute()
        assert block.shape == (4, 5, 6) and 0 in block.strides, name


def test_nothing_is_computed_until_asked():
    sci, err, dq, time = make_exposure(4, 10, 12, seed=1)
    blocks_read = []

    def counted(block):
        blocks_read.append(block.shape)
        return block

    lazy_sci = da.from_array(sci, chunks=(4, 5, 6)).map_blocks(counted, dtype=sci.dtype, meta=np.empty((0, 0, 0), sci.dtype))
    result = cridcalc.dask.fit(lazy_sci, 20.0, None, np.arange(4) * 10.0)
    assert isinstance(result.sci, da.Array) and "summary() computes" in repr(result) and blocks_read == []
    result.sci.compute()
    assert len(blocks_read) == 4


def test_messages_appear_once_however_many_blocks(caplog):
    sci, err, dq, time = make_exposure(4, 20, 20, seed=2)
    with caplog.at_level(logging.INFO, logger="cridcalc"), warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        for mode in ("multi", "single"):
            cridcalc.dask.fit(da.from_array(sci, chunks=(4, 5, 5)), err, dq, time, readout_mode=mode).compute()
    assert [r.getMessage() for r in caplog.records] == ["CRIDCALC using 4 sigma rejection threshold"]
    assert [str(w.message) for w in caught] == ["CRIDCALC not yet implemented; will be skipped"]


@pytest.mark.parametrize("arguments, error, text", [
    ({"tresh": 5}, TypeError, r"cridcalc.dask.fit\(\) got an unexpected keyword argument 'tresh'"),
    ({"zread_switch": "yes"}, TypeError, "zread_switch must be True or False"),
    ({"err": da.ones((4, 5, 6), chunks=2).astype(complex)}, TypeError, "err must hold real numbers"),
    ({"time": np.arange(5.0)}, ValueError, r"time of shape \(5,\) holds one time per read, but sci has 4 reads"),
    ({"dq": da.zeros((4, 5, 7), dtype=np.int16, chunks=2)}, ValueError, r"dq of shape \(4, 5, 7\) does not broadcast"),
    ({"sci": da.ones((1, 5, 6), chunks=2), "zread_switch": True}, ValueError, "1 read with zread_switch 1"),
    ({"threads": 2**32}, ValueError, "threads must be None or from 1 to 1024, not 4294967296"),
], ids=lambda v: None)
def test_bad_arguments_are_refused_before_any_graph(arguments, error, text):
    given = {"sci": da.ones((4, 5, 6), chunks=2), "err": 1.0, "dq": None, "time": np.arange(4.0), **arguments}
    with pytest.raises(error, match=text):
        cridcalc.dask.fit(**given)


@pytest.mark.parametrize("processes", [True, False], ids=["processes", "threads"])
def test_on_a_local_cluster(tmp_path, processes):
    sci, err, dq, time = make_exposure(5, 40, 30, seed=6)
    expected = cridcalc.fit(sci, err, dq, time)
    with LocalCluster(n_workers=2, threads_per_worker=2, processes=processes, dashboard_address=None) as cluster, \
            Client(cluster) as client:
        lazy = cridcalc.dask.fit(da.from_array(sci, chunks=(5, 15, 10)), err, dq, time)
        assert_same_result(lazy.compute(), vars(expected))
        assert str(lazy.summary()) == str(expected.summary())  # blocks from other processes, counted
        if processes:
            # Files, one task each: the workers write the result files.
            inputs = [tmp_path / f"in{k}.fits" for k in range(2)]
            for path in inputs:
                cridcalc.write_exposure(cridcalc.Exposure(sci, err, dq, time, {"units": "counts"}), path)
            # Each task reads its own rows; the graph holds the file's name.
            from_file = cridcalc.dask.read_exposure(inputs[0], chunks=(15, 10))
            assert len(pickle.dumps(dict(from_file.sci.dask))) < sci.nbytes / 2
            lazy = cridcalc.dask.fit(from_file.sci, from_file.err, from_file.dq, from_file.time, **from_file.options)
            assert_same_result(lazy.compute(), vars(expected))
            assert str(lazy.summary()) == str(expected.summary())
            done = client.gather(client.map(cridcalc.run_file, inputs, [f"{path}.out" for path in inputs]))
            for run in done:
                assert run.summary() == expected.summary() and str(run.summary()) == str(expected.summary())
                assert_same_result(run.result(), vars(expected))
            assert_same_result(cridcalc.read_exposure(f"{inputs[1]}.out").result, vars(expected))


def test_samples_without_meaning_are_refused_with_the_librarys_text_and_the_blocks_place():
    sci = np.ones((3, 4, 4), np.float32)
    err = np.ones_like(sci)
    err[1, 3, 2] = -1.0
    lazy = cridcalc.dask.fit(da.from_array(sci, chunks=(3, 2, 2)), err, None, np.arange(3.0))
    with pytest.raises(ValueError, match=r"^in the block from row 2, column 2: err of pixel \(row 1, column 0\), "
                                         r"read 1: -1 is negative"):
        lazy.compute()


def test_the_optimal_method_gives_the_bits_of_the_in_memory_fit():
    arrays = make_exposure(7, 40, 50, seed=9)
    expected = cridcalc.fit(*arrays, method="optimal", gain=2.0)
    lazy = cridcalc.dask.fit(da.from_array(arrays[0], chunks=(7, 16, 20)), *arrays[1:], method="optimal", gain=2.0)
    computed = lazy.compute()
    assert lazy.threshold == expected.threshold == 4.5
    for name in ("sci", "err", "dq", "samp", "time", "sample_dq", "var_poisson", "var_rnoise"):
        assert np.array_equal(getattr(computed, name).view(np.uint8), getattr(expected, name).view(np.uint8)), name
