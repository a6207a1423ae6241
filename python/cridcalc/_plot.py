"""One pixel's ramp and fit as a picture, marked as ``cridcalc inspect
--plot`` marks it. matplotlib is imported only when a picture is drawn."""
import dataclasses
import operator
from typing import Any, Optional, Union

import numpy as np
from numpy.typing import ArrayLike

from ._explain import explain_pixel
from ._fit import (Exposure, Options, Result, Samples, _as_flags, _as_real, _broadcast, _fitted_inputs, _flag_words,
                   _per_read)
from .flags import CR_FLAG, SPIKE_FLAG

ZEROTH, USED, SPIKE, JUMP, STITCHED, FORCED = "zeroth", "used", "spike", "jump", "stitched", "forced"
# Roles left out of the fit, in either method: they end a run of fitted samples.
STITCHED_ROLES = (JUMP, STITCHED, FORCED)

# Marker, colour and legend label of each role, the tool's where it has the
# role; one marker per role.
STYLES = {
    ZEROTH: dict(marker="o", color=(0.45, 0.45, 0.45), facecolors="none", label="zeroth read (not fitted)"),
    USED: dict(marker="o", color=(0.12, 0.35, 0.75), label="fitted"),
    SPIKE: dict(marker="x", color=(0.85, 0.10, 0.10), label="spike (rejected)"),
    JUMP: dict(marker="^", color=(0.95, 0.55, 0.0), label="jump (its step left out)"),
    STITCHED: dict(marker="s", color=(0.55, 0.2, 0.65), facecolors="none", label="flagged (left out)"),
    FORCED: dict(marker="D", color=(0.3, 0.3, 0.3), facecolors="none", label="reject_first (left out)"),
}
# How each of the library's roles is drawn: a spike flagged beforehand is
# left out as a spike is, and the reads of a pixel that took its zeroth
# read's values, like the zeroth read of any pixel, were not fitted.
SHOWN_ROLES = {"fitted": USED, "zeroth": ZEROTH, "spike": SPIKE, "jump": JUMP, "forced": FORCED, "flagged": STITCHED,
               "flagged_spike": SPIKE, "substituted": ZEROTH, "not_fitted": ZEROTH}
FIT_COLOUR = (0.1, 0.6, 0.2)


@dataclasses.dataclass
class PixelRamp:
    """One pixel: its samples in time order, the result planes' values,
    the settings, each sample's role as drawn, and whether the roles are
    those of the result shown (a stored result that a fit of its reads
    now does not give has the roles of the fit now); where it is: its row
    and column from 0 and the file, when it was read from one."""

    row: int
    col: int
    path: Optional[str]
    sci: np.ndarray
    err: np.ndarray
    time: np.ndarray
    fit: dict
    options: Options
    fitted_now: bool
    roles: list
    certain: bool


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
    """The pixel's ramp, fit and roles: from a Result (its inputs given, or
    those of its file), from an Exposure with a result, or fitted now. The
    library explains the reads as they were before the step: a result's
    reads carry the step's spike and jump marks, which the step only adds."""
    result = source if isinstance(source, Result) else source.result
    exposure = source.exposure if isinstance(source, Result) else source
    if isinstance(source, Result):
        sci, err, time = _fitted_inputs(source, *inputs, "plot_ramp")
        shape, dq = source.shape, source.sample_dq
    else:
        sci, err, dq, time = source.sci, source.err, source.dq, source.time
        shape = np.shape(sci)
    row, col = _pixel_index(row, col, shape[1], shape[2])
    ramps = _pixel_ramps((sci, err, dq, time), shape, row, col)
    options = Options(**(result.options if result is not None else source.options))
    words = ramps.dq[:, 0, 0]
    if result is not None:
        words = words & np.int16(~(SPIKE_FLAG | CR_FLAG))
    explained = explain_pixel(ramps.sci[:, 0, 0], ramps.err[:, 0, 0], words, ramps.time[:, 0, 0], options)
    fit, certain = explained.fit, True
    if result is not None:
        fit = _pixel_values(result, row, col)
        certain = all(np.asarray(fit[name]).tobytes() == np.asarray(explained.fit[name]).tobytes() for name in fit)
    path = exposure.path if exposure is not None else None
    return PixelRamp(row, col, path, ramps.sci[:, 0, 0], ramps.err[:, 0, 0], ramps.time[:, 0, 0], fit, options,
                     result is None, [SHOWN_ROLES[role] for role in explained.roles], certain)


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


def _pixel_name(ramp):
    """The file and the pixel as ``cridcalc inspect --plot`` names them: its
    row and column from 0, then X and Y from 1 as FITS viewers show them."""
    where = f"row {ramp.row}, column {ramp.col} (X,Y {ramp.col + 1},{ramp.row + 1})"
    return f"{ramp.path}:  {where}" if ramp.path is not None else where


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
    its neighbours). The roles are the library's own account of the fit
    (cridcalc_explain_pixel), as ``cridcalc inspect`` shows them.
    """
    import matplotlib.pyplot as plt

    ramp = _gather(exposure_or_result, row, col, (sci, err, time))
    roles = ramp.roles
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
    title = (f"{_pixel_name(ramp)}\n"
             f"slope {rate:.5g} +- {sigma:.3g} counts/s,  {int(ramp.fit['samp'])} samples used")
    if ramp.fitted_now:
        title += " (fitted now)"
    if not ramp.certain:
        title += "\n(the stored result is not what the reads give now: the roles are those of a fit now)"
    ax.set_title(title)
    ax.set_xlabel("time (s)")
    ax.set_ylabel("signal (counts)")
    ax.legend(loc="best")
    return ax
