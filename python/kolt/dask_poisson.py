"""Stacks of counts on Dask: :func:`kolt.denoise_frames_poisson` in tasks along
the frames (available as ``kolt.dask.denoise_frames_poisson``)."""

from __future__ import annotations

import numpy as np

import kolt
from kolt import dask as _dask


def _denoise_block(block, a, b, options, depth_=0, starts=(0,), block_info=None):
    options = dict(options)
    options.setdefault("threads", _dask.threads_per_task())
    # Where the block lies in the stack places the blocks its sums are added in.
    where = block_info[0]["chunk-location"][0] if block_info else 0
    return kolt.denoise_frames_poisson(block, a, b, firstIndex=max(0, starts[where] - depth_), **options)


def _measured(count: int) -> list:
    """The frames the local call estimates a and b from."""
    used = min(count, 16)
    return [0] if used == 1 else [k * (count - 1) // (used - 1) for k in range(used)]


def denoise_frames_poisson(array, a=None, b=None, *, temporal_radius=None, frames_per_task=16, offset=0.0,
                           passes=None, **options):
    """Denoise a stack of count frames together (see :func:`kolt.denoise_frames_poisson`), in tasks along the frames.

    What the local call measures on the whole stack is measured first, once:
    a and b where left out (from the same frames), the stack's maxima (they
    fix the scale the stages see) and, for ``passes=None``, the passes from
    its mean count. Each task then takes ``frames_per_task`` frames and the
    4 r n frames on each side (r the temporal radius, n the passes), all
    that their estimates depend on, so the result has the same bits as the
    local call on the whole stack.

    Parameters
    ----------
    array : dask.array.Array or numpy.ndarray
        T x H x W or T x H x W x 3, of a dtype kolt.denoise_frames_poisson takes.
    a, b, offset, passes, temporal_radius, **options
        As for :func:`kolt.denoise_frames_poisson`.
    frames_per_task : int
        Frames each task delivers (at least 4 r n; raised to it when smaller).

    Returns
    -------
    dask.array.Array
        float64 (float32 for float32 input) estimates of E[z], the array's shape.
    """
    _dask._check_array(array)
    temporal_radius = _dask._frames_radius(array, frames_per_task, temporal_radius, options)
    plan = kolt._plan(offset, passes)
    # Checked as the local call checks them (at the first pass's level), before any task runs.
    kolt._check_frames(array.shape, array.dtype, 25.5, temporal_radius, **options)
    channels = 3 if array.ndim == 4 else 1
    for name, value in (("a", a), ("b", b)):
        values = kolt._parameter(name, value)
        if values is not None and len(values) not in (1, channels):
            raise ValueError(f"{name} must be one number" + (" or 3 (R, G, B)" if channels == 3 else "")
                             + f", was {len(values)} numbers")
    count = array.shape[0]
    stack = _dask._as_dask(array, (-1,) + (-1,) * (array.ndim - 1))
    options = dict(options, temporal_radius=temporal_radius, offset=offset)
    if count == 1:
        # The single-image call, as the local call makes it.
        return stack.map_blocks(_denoise_block, a=a, b=b, options=dict(options, passes=passes),
                                dtype=np.float32 if array.dtype == np.float32 else np.float64)
    if a is None or b is None:
        picked = np.asarray(stack[_measured(count)].compute()).astype(np.float64) - float(offset)
        found = kolt.estimate_frames_poisson_gaussian(picked)
        found_a, found_b = found if channels == 3 else ([found[0]], [found[1]])
        a = list(found_a) if a is None else a
        b = list(found_b) if b is None else b
    axes = tuple(range(0, array.ndim - 1)) if channels == 3 else None
    top = stack.max(axis=axes).compute()
    data_max = [float(v) - float(offset) for v in np.atleast_1d(top)]
    if not plan:
        gains = kolt._parameter("a", a)
        gains = gains * channels if len(gains) == 1 else gains
        means = np.atleast_1d(stack.astype(np.float64).mean(axis=axes).compute()) - float(offset)
        counts = [m / g if g > 0 else np.inf for m, g in zip(means, gains)]
        plan = kolt._kolt.poisson_passes_for(float(np.mean(counts)))
    depth = 4 * temporal_radius * int(plan[0])
    stack = stack.rechunk((_dask._chunks(count, max(frames_per_task, depth), depth),) + (-1,) * (array.ndim - 1))
    depths = {0: depth if len(stack.chunks[0]) > 1 else 0}
    depths.update({axis: 0 for axis in range(1, array.ndim)})
    out_dtype = np.float32 if array.dtype == np.float32 else np.float64
    return stack.map_overlap(_denoise_block, depth=depths, boundary="none", a=a, b=b, depth_=depths[0],
                             starts=_dask._starts(stack.chunks[0]),
                             options=dict(options, passes=tuple(plan), _data_max=data_max), dtype=out_dtype,
                             meta=np.empty((0,) * array.ndim, out_dtype))
