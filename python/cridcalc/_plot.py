"""One pixel's ramp and fit as a picture, marked as ``cridcalc inspect
--plot`` marks it. matplotlib is imported only when a picture is drawn."""
import dataclasses
import itertools
import operator
from typing import Any, Optional, Union

import numpy as np
from numpy.typing import ArrayLike

from ._fit import (Exposure, Options, Result, Samples, _as_flags, _as_real, _broadcast, _fitted_inputs, _flag_words,
                   _per_read, _run)
from .flags import CR_FLAG, PASS_FLAGS, SPIKE_FLAG, ZREAD_TRIGGER_FLAG

ZEROTH, USED, SPIKE, JUMP, STITCHED, FORCED = "zeroth", "used", "spike", "jump", "stitched", "forced"
# Roles stitched out of the fit: they end a run of fitted samples.
STITCHED_ROLES = (JUMP, STITCHED, FORCED)

# Marker, colour and legend label of each role, the tool's where it has the
# role; one marker per role.
STYLES = {
    ZEROTH: dict(marker="o", color=(0.45, 0.45, 0.45), facecolors="none", label="zeroth read (not fitted)"),
    USED: dict(marker="o", color=(0.12, 0.35, 0.75), label="fitted"),
    SPIKE: dict(marker="x", color=(0.85, 0.10, 0.10), label="spike (rejected)"),
    JUMP: dict(marker="^", color=(0.95, 0.55, 0.0), label="jump (stitched out)"),
    STITCHED: dict(marker="s", color=(0.55, 0.2, 0.65), facecolors="none", label="flagged (stitched out)"),
    FORCED: dict(marker="D", color=(0.3, 0.3, 0.3), facecolors="none", label="reject_first (stitched out)"),
}
FIT_COLOUR = (0.1, 0.6, 0.2)
MAX_REPLAYS = 500


@dataclasses.dataclass
class PixelRamp:
    """One pixel: its samples in time order, the flags after the step, the
    result planes' values and the settings."""

    sci: np.ndarray
    err: np.ndarray
    time: np.ndarray
    dq_after: np.ndarray
    fit: dict
    options: Options
    fitted_now: bool


def _pixel_values(result, row, col):
    return {name: np.asarray(getattr(result, name)[row, col]) for name in ("sci", "err", "dq", "samp", "time")}


def _pixel_index(row, col, rows, cols):
    """The pixel's row and column from 0, negative ones counted from the
    end as numpy counts them."""
    row, col = operator.index(row), operator.index(col)
    if not (-rows <= row < rows and -cols <= col < cols):
        raise IndexError(f"pixel {row},{col} is outside the {rows} x {cols} images")
    return row % rows, col % cols


def _pixel_ramps(arrays, shape, row, col):
    """One pixel's sci, err, dq and time as a 1 x 1 exposure, from arrays
    broadcast to ``shape``; only the pixel's values are converted."""
    names = ("sci", "err", "dq", "time")
    ramps = []
    for name, array in zip(names, arrays):
        array = _as_flags(array) if name == "dq" else _as_real(name, array)
        array = _per_read(array, shape[0]) if name == "time" else array
        ramp = _broadcast(name, array, shape)[:, row:row + 1, col:col + 1]
        ramps.append(np.ascontiguousarray(_flag_words(ramp)) if name == "dq" else np.ascontiguousarray(ramp, np.float32))
    return Samples(*ramps)


def _gather(source, row, col, inputs):
    """The pixel's ramp and fit: from a Result (its inputs given, or those
    of its file), from an Exposure with a result, or fitted now."""
    result = source if isinstance(source, Result) else source.result
    if isinstance(source, Result):
        sci, err, time = _fitted_inputs(source, *inputs, "plot_ramp")
        shape, dq = source.shape, source.sample_dq
    else:
        sci, err, dq, time = source.sci, source.err, source.dq, source.time
        shape = np.shape(sci)
    row, col = _pixel_index(row, col, shape[1], shape[2])
    ramps = _pixel_ramps((sci, err, dq, time), shape, row, col)
    options = Options(**(result.options if result is not None else source.options))
    fitted_now = result is None
    if fitted_now:
        result = _run(ramps, options)
        dq_after, fit = result.sample_dq[:, 0, 0], _pixel_values(result, 0, 0)
    else:
        dq_after, fit = np.asarray(result.sample_dq[:, row, col]), _pixel_values(result, row, col)
    return PixelRamp(ramps.sci[:, 0, 0], ramps.err[:, 0, 0], ramps.time[:, 0, 0],
                     dq_after.astype(np.int32) & 0xFFFF, fit, options, fitted_now)


def _visible_roles(ramp):
    """Roles the stored flags show. A jump's flag runs on to the last read,
    so a later read carrying only that flag may have been fitted or
    stitched out: it is returned as a candidate (used for now)."""
    roles = [ZEROTH] + [USED] * (len(ramp.dq_after) - 1)
    candidates, jumped = [], False
    for m in range(1, len(roles)):
        dq = int(ramp.dq_after[m]) & ~PASS_FLAGS
        if dq & SPIKE_FLAG:
            roles[m] = SPIKE
        elif dq & ~CR_FLAG:
            roles[m] = STITCHED
        elif m <= ramp.options.reject_first:
            roles[m] = FORCED
        elif dq & CR_FLAG and not jumped:
            roles[m], jumped = JUMP, True
        elif dq & CR_FLAG:
            candidates.append(m)
    return roles, candidates


def _replay_matches(ramp, roles):
    """The ramp fitted again with the roles as flags set beforehand: the
    fit then starts where it ended, so the library gives the same bits only
    if these are the roles the fit ended with."""
    flags = [ramp.dq_after[0]] + [SPIKE_FLAG if role == SPIKE else 0 if role == USED else ramp.dq_after[m] | CR_FLAG
                                  for m, role in enumerate(roles) if m > 0]
    dq = np.array(flags, np.int32).astype(np.int16).reshape(-1, 1, 1)
    cube = [np.ascontiguousarray(values, np.float32).reshape(-1, 1, 1) for values in (ramp.sci, ramp.err, ramp.time)]
    again = _pixel_values(_run(Samples(cube[0], cube[1], dq, cube[2]), ramp.options), 0, 0)
    return all(np.asarray(again[name]).tobytes() == np.asarray(ramp.fit[name]).tobytes()
               for name in ("sci", "err", "time", "samp"))


def _substituted(ramp):
    dq = ramp.dq_after
    return (ramp.options.zread_switch and len(dq) > 1 and bool(dq[1] & ZREAD_TRIGGER_FLAG)
            and dq[0] & ~PASS_FLAGS == 0)


def _roles(ramp):
    """How the fit treated each sample, and whether that is certain. The
    later jumps are found by trying, set by set, as many candidates as the
    count of fitted samples leaves over."""
    roles, candidates = _visible_roles(ramp)
    if _substituted(ramp):
        return roles, True
    samp = int(ramp.fit["samp"])
    extra = roles.count(USED) - samp
    if extra <= 0 or extra > len(candidates) or samp == 0:
        return roles, extra == 0
    # The sets in the tool's order: by the positions of the candidates kept.
    kept_sets = itertools.combinations(range(len(candidates)), len(candidates) - extra)
    for kept in itertools.islice(kept_sets, MAX_REPLAYS):
        trial = list(roles)
        for k, m in enumerate(candidates):
            if k not in kept:
                trial[m] = JUMP
        if _replay_matches(ramp, trial):
            return trial, True
    return roles, False


def _counts(ramp, values):
    """Values in counts, as the library fits them."""
    return values * ramp.time if ramp.options.units == "rate" else values


def _rate(ramp):
    """The slope and its sigma in counts per second."""
    fit = ramp.fit
    if ramp.options.units != "counts":
        return float(fit["sci"]), float(fit["err"])
    if fit["time"] == 0:
        return 0.0, 0.0
    return float(fit["sci"] / fit["time"]), float(fit["err"] / fit["time"])


def _fitted_runs(ramp, roles):
    """Runs of fitted samples between jumps and flagged samples, each as the
    indices of its fitted samples."""
    runs, current = [], []
    for m in range(1, len(roles)):
        if roles[m] in STITCHED_ROLES:
            runs.append(current)
            current = []
        elif roles[m] == USED:
            current.append(m)
    return [run for run in runs + [current] if run]


def _segment_ends(time, run):
    """Where a run's line starts and ends: at its first and last sample; a
    lone sample's reaches halfway to the samples beside it."""
    first, last = run[0], run[-1]
    if first != last:
        return time[[first, last]]
    before, after = time[max(first - 1, 0)], time[min(first + 1, len(time) - 1)]
    return np.array([(before + time[first]) / 2, (time[first] + after) / 2])


def _draw_fit(ax, ramp, roles, rate):
    """The fitted slope through the weighted centre of each run, where the
    library joins the ramp's parts."""
    time, values, err = (np.asarray(a, np.float64) for a in (ramp.time, _counts(ramp, ramp.sci), _counts(ramp, ramp.err)))
    label = "fitted slope"
    for run in _fitted_runs(ramp, roles):
        weight = np.where(err[run] > 0, 1.0 / np.where(err[run] > 0, err[run], 1.0) ** 2, 0.0)
        if weight.sum() <= 0:
            continue
        centre_t = (weight * time[run]).sum() / weight.sum()
        centre_y = (weight * values[run]).sum() / weight.sum()
        ends = _segment_ends(time, run)
        ax.plot(ends, centre_y + rate * (ends - centre_t), color=FIT_COLOUR, lw=1.8, label=label)
        label = None


def plot_ramp(exposure_or_result: Union[Exposure, Result], row: int, col: int, ax: Optional[Any] = None, *,
              sci: Optional[ArrayLike] = None, err: Optional[ArrayLike] = None,
              time: Optional[ArrayLike] = None) -> Any:
    """Draws one pixel's ramp in counts against time, marked by how the fit
    treated each sample, with the fitted slope.

    Parameters
    ----------
    exposure_or_result : Exposure or Result
        A `Result` of `fit`, or an `Exposure` from `read_exposure`: with
        the results of a result file, or fitted now, this pixel alone.
    row, col : int
        The pixel; negative ones count from the end, as in numpy.
    ax : matplotlib.axes.Axes, optional
        Where to draw; a new figure's axes if not given.
    sci, err, time : array_like, optional
        For a `Result` of `fit`, which keeps none of its inputs: the
        arrays that were fitted, as given to `fit`. A result read from a
        file takes them from its file.

    Returns
    -------
    matplotlib.axes.Axes

    Notes
    -----
    Marks: the zeroth read (never fitted), fitted samples, spikes, jumps
    and other stitched-out samples each by kind, error bars of ``err``,
    and the fitted slope through each run of fitted samples between
    stitched ones (a lone fitted sample gets a segment reaching halfway to
    its neighbours). A jump's flag runs on to the last read, so which later
    reads were stitched out as well is found by fitting the pixel again
    with candidate sets flagged until the result matches bit for bit.
    """
    import matplotlib.pyplot as plt

    ramp = _gather(exposure_or_result, row, col, (sci, err, time))
    roles, certain = _roles(ramp)
    if ax is None:
        ax = plt.figure(figsize=(9.6, 6.0)).add_subplot()
    times, values, sigmas = ramp.time, _counts(ramp, ramp.sci), _counts(ramp, ramp.err)
    ax.errorbar(times, values, yerr=np.abs(sigmas), fmt="none", ecolor="0.6", lw=1.0)
    rate, sigma = _rate(ramp)
    _draw_fit(ax, ramp, roles, rate)
    for role, style in STYLES.items():
        chosen = [m for m, r in enumerate(roles) if r == role]
        if chosen:
            ax.scatter(times[chosen], values[chosen], gid=role, zorder=3, **style)
    title = f"pixel {row},{col}:  slope {rate:.5g} +- {sigma:.3g} counts/s,  {int(ramp.fit['samp'])} samples used"
    if ramp.fitted_now:
        title += " (fitted now)"
    if not certain:
        title += "\n(which reads after the first jump were stitched out could not be told)"
    ax.set_title(title)
    ax.set_xlabel("time (s)")
    ax.set_ylabel("signal (counts)")
    ax.legend(loc="best")
    return ax
