"""Figures of trivox features (needs matplotlib: pip install trivox[plot]).

plot_features draws two panels over time in seconds: the spectral envelope as
a spectrogram in dB with the F0 contour over it (its own axis on the right),
and below it the aperiodicity, or, for features without one, the excitation
level per frame. matplotlib is imported only when a figure is drawn.
"""

from __future__ import annotations

from typing import Optional, Sequence

import numpy as np

DYNAMIC_RANGE_DB = 70.0  # envelope levels shown below the loudest bin
POWER_FLOOR = 1e-30  # keeps log10 finite for powers that underflowed
F0_AXIS_STEP_HZ = 50.0  # the F0 axis ends on a multiple of this
F0_AXIS_MIN_HZ = 200.0  # shortest F0 axis, for nearly flat contours
F0_AXIS_HEADROOM = 1.15  # room above the highest F0 on its axis
EXCITATION_SPAN_DB = 60.0  # excitation levels shown, centred on their median


def excitation_power(excitation) -> np.ndarray:
    """|Q[k]|^2 for k = 0 .. fft_size / 2 from rows of packed half spectra
    (Re Q[0], then Re Q[k], Im Q[k] for k = 1 .. fft_size / 2 - 1, then
    Re Q[fft_size / 2], then one unused value)."""
    rows = np.asarray(excitation)
    n = rows.shape[1] - 1
    power = np.empty((rows.shape[0], n // 2 + 1))
    power[:, 0] = rows[:, 0] ** 2
    power[:, 1:-1] = rows[:, 1 : n - 1 : 2] ** 2 + rows[:, 2 : n - 1 : 2] ** 2
    power[:, -1] = rows[:, n - 1] ** 2
    return power


def excitation_level_db(excitation) -> np.ndarray:
    """The level of each excitation row in dB: the median over the bins of
    |Q[k]|^2, so the few bins where the envelope nearly vanishes do not rule
    it. Rows of zeros give NaN (a gap in the line)."""
    median_power = np.median(excitation_power(excitation), axis=1)
    with np.errstate(divide="ignore"):
        level = 10.0 * np.log10(median_power)
    level[~np.isfinite(level)] = np.nan
    return level


def _db(power: np.ndarray) -> np.ndarray:
    return 10.0 * np.log10(np.maximum(power, POWER_FLOOR))


def _frame_edges(time: np.ndarray, period_s: float) -> np.ndarray:
    """Edges of the frames centred on their times, for pcolormesh."""
    return np.concatenate([time - period_s / 2, [time[-1] + period_s / 2]])


def _bin_edges_khz(bins: int, fs: int) -> np.ndarray:
    nyquist_khz = fs / 2000.0
    step = nyquist_khz / (bins - 1) if bins > 1 else nyquist_khz
    centres = np.arange(bins) * step
    return np.concatenate([centres - step / 2, [centres[-1] + step / 2]]).clip(0, nyquist_khz)


def plot_features(
    features,
    ax=None,
    *,
    title: Optional[str] = None,
    dynamic_range_db: float = DYNAMIC_RANGE_DB,
    cmap: str = "magma",
    lower: str = "auto",
):
    """Draw features and return the matplotlib Figure.

    ax: None draws a new figure of two panels; a pair of Axes draws the two
       panels into them; a single Axes draws only the envelope with the F0.
    title: a title over the figure.
    dynamic_range_db: how far below the loudest envelope bin the colour scale
       reaches, dB.
    cmap: colour map of the envelope.
    lower: the lower panel: "aperiodicity", "excitation" (the excitation
       level per frame in dB, see excitation_level_db) or "auto" (the
       aperiodicity when present, else the excitation).
    Raises ValueError for an unknown lower, or a lower panel whose source the
    features do not hold.
    """
    import matplotlib.pyplot as plt

    if lower == "auto":
        lower = "aperiodicity" if features.aperiodicity is not None else "excitation"
    if lower not in ("aperiodicity", "excitation"):
        raise ValueError(f"lower must be 'auto', 'aperiodicity' or 'excitation', not {lower!r}.")
    if getattr(features, lower) is None:
        raise ValueError(f"the features hold no {lower} to draw.")

    fig, envelope_ax, lower_ax, cbar_axes = _layout(plt, ax)
    fs = features.sample_rate
    time = np.asarray(features.time)
    period_s = features.frame_period_ms / 1000.0
    t_edges = _frame_edges(time, period_s)

    # The envelope, in dB, over dynamic_range_db below its loudest bin.
    level = _db(np.asarray(features.spectrogram))
    top = float(np.ceil(level.max() / 10.0) * 10.0)
    _frequency_image(fig, envelope_ax, cbar_axes and cbar_axes[0], t_edges, level, fs,
                     title="Spectral envelope and F0", label="Power (dB)", cmap=cmap,
                     vmin=top - dynamic_range_db, vmax=top)

    # The F0 contour on its own axis; unvoiced frames leave gaps.
    f0_ax = envelope_ax.twinx()
    f0 = np.where(np.asarray(features.f0) > 0, features.f0, np.nan)
    voiced_max = float(np.nanmax(f0)) if np.any(np.isfinite(f0)) else 0.0
    f0_top = max(F0_AXIS_MIN_HZ,
                 np.ceil(voiced_max * F0_AXIS_HEADROOM / F0_AXIS_STEP_HZ) * F0_AXIS_STEP_HZ)
    f0_ax.plot(time, f0, color="black", linewidth=3.0, solid_capstyle="round")
    f0_ax.plot(time, f0, color="#4fd1ff", linewidth=1.6, solid_capstyle="round", label="F0")
    f0_ax.set_ylim(0, f0_top)
    f0_ax.set_ylabel("F0 (Hz)", color="#1f77b4")
    f0_ax.tick_params(axis="y", colors="#1f77b4")
    f0_ax.set_xlim(t_edges[0], t_edges[-1])

    if lower_ax is not None:
        if lower == "aperiodicity":
            _frequency_image(fig, lower_ax, cbar_axes and cbar_axes[1], t_edges,
                             np.asarray(features.aperiodicity), fs, title="Aperiodicity",
                             label="Aperiodicity (0 to 1)", cmap="viridis", vmin=0.0, vmax=1.0)
        else:
            level = excitation_level_db(features.excitation)
            lower_ax.plot(time, level, color="#333333", linewidth=1.0)
            shown = level[np.isfinite(level)]
            if shown.size:
                # The envelope is divided out, so voiced frames sit near one
                # level; frames where the envelope nearly vanishes run off the
                # top rather than flatten the rest.
                centre = float(np.median(shown))
                lower_ax.set_ylim(centre - EXCITATION_SPAN_DB / 2, centre + EXCITATION_SPAN_DB / 2)
            lower_ax.set_ylabel("Level (dB)")
            lower_ax.set_title("Excitation level per frame", loc="left", fontsize="medium")
            lower_ax.grid(True, linewidth=0.4, alpha=0.5)
            if cbar_axes is not None:
                cbar_axes[1].set_visible(False)
        lower_ax.set_xlim(t_edges[0], t_edges[-1])
        lower_ax.set_xlabel("Time (s)")
    else:
        envelope_ax.set_xlabel("Time (s)")
    envelope_ax.set_xlim(t_edges[0], t_edges[-1])
    if title:
        fig.suptitle(title)
    return fig


def _frequency_image(fig, ax, cbar_ax, t_edges, values, fs, *, title, label, cmap, vmin, vmax):
    """values (frames x bins from 0 Hz to fs / 2) as an image over time and
    frequency in kHz, with its colour bar in cbar_ax (or beside ax)."""
    mesh = ax.pcolormesh(t_edges, _bin_edges_khz(values.shape[1], fs), values.T, cmap=cmap,
                         vmin=vmin, vmax=vmax, shading="flat", rasterized=True)
    ax.set_ylabel("Frequency (kHz)")
    ax.set_ylim(0, fs / 2000.0)
    ax.set_title(title, loc="left", fontsize="medium")
    if cbar_ax is not None:
        fig.colorbar(mesh, cax=cbar_ax, label=label)
    else:
        fig.colorbar(mesh, ax=ax, label=label, pad=0.12)


def _layout(plt, ax):
    """The figure, the two panels (the lower may be None) and colour bar axes."""
    if ax is None:
        fig = plt.figure(figsize=(8.0, 5.6), layout="constrained")
        grid = fig.add_gridspec(2, 2, height_ratios=[2.2, 1.0], width_ratios=[1.0, 0.025])
        envelope_ax = fig.add_subplot(grid[0, 0])
        lower_ax = fig.add_subplot(grid[1, 0], sharex=envelope_ax)
        cbar_axes = (fig.add_subplot(grid[0, 1]), fig.add_subplot(grid[1, 1]))
        envelope_ax.tick_params(labelbottom=False)
        return fig, envelope_ax, lower_ax, cbar_axes
    if isinstance(ax, Sequence) or isinstance(ax, np.ndarray):
        axes = list(np.ravel(ax)) if isinstance(ax, np.ndarray) else list(ax)
        if len(axes) != 2:
            raise ValueError(f"ax must be one Axes or a pair of Axes, not {len(axes)} Axes.")
        return axes[0].figure, axes[0], axes[1], None
    return ax.figure, ax, None, None
