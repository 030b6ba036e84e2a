"""kolt on Dask: many images, or one image too large for one call.

    >>> import dask.array as da, kolt.dask
    >>> from distributed import Client
    >>> client = Client("tcp://scheduler:8786")        # or a LocalCluster
    >>> frames = da.from_zarr("timelapse.zarr")          # frames x H x W
    >>> clean = kolt.dask.denoise_stack(frames, 25).compute()
    >>> clean = kolt.dask.denoise_frames(frames, 25).compute()   # groups across frames
    >>> scan = da.from_zarr("scan.zarr")                 # one H x W image
    >>> clean = kolt.dask.denoise_large(scan, 10, profile="fast").compute()

Each task is an ordinary :func:`kolt.denoise` call, so every worker needs kolt
installed in the interpreter it runs (see the README). Options are those of
:func:`kolt.denoise` and are checked when the graph is built, before any task
runs. ``threads`` defaults to the worker's cores divided by its task slots
(see :func:`threads_per_task`); the result is the same for every count.
"""

from __future__ import annotations

import math

import dask.array as da
import numpy as np

import kolt

__all__ = ["denoise_stack", "denoise_frames", "denoise_large", "depth_for", "threads_per_task"]


def threads_per_task() -> int:
    """Threads for one kolt call in the running task: the CPUs this process
    may use (:func:`kolt.usable_cpus`: affinity and cgroup quota) divided by
    the tasks its worker runs at once (its threads), at least 1. Outside a
    distributed worker (Dask's local schedulers run one task per core) it is
    1. Several worker processes on one host each count all its CPUs: give
    ``threads`` there, or run one worker process per host."""
    try:
        from distributed import get_worker

        worker = get_worker()
    except (ImportError, ValueError):
        return 1
    slots = getattr(getattr(worker, "state", worker), "nthreads", 1) or 1
    return max(1, kolt.usable_cpus() // slots)


def _options(sigma, options) -> dict:
    """Checks sigma and the options as kolt.denoise would, before any task runs."""
    kolt._settings(sigma, **options)
    return dict(options)


# The dtypes kolt.denoise takes.
_DTYPES = (np.uint8, np.uint16, np.float32, np.float64)


def _check_array(array):
    """A Dask or NumPy array of a dtype kolt.denoise takes, found when the graph
    is built rather than in the first task."""
    if not isinstance(array, (da.Array, np.ndarray)):
        hint = "; np.stack(frames) makes one of a list of frames" if isinstance(array, (list, tuple)) else ""
        raise TypeError(f"array must be a Dask or NumPy array, was {type(array).__name__}{hint}")
    if array.dtype not in _DTYPES:
        raise TypeError(f"array must have dtype uint8, uint16, float32 or float64, was {array.dtype}")


def _as_dask(array, chunks):
    if isinstance(array, da.Array):
        return array.rechunk(chunks)
    return da.from_array(array, chunks=chunks)


def _denoise_frames(block, sigma, options):
    options = dict(options)
    options.setdefault("threads", threads_per_task())
    out = np.empty_like(block)
    for k in range(block.shape[0]):
        out[k] = kolt.denoise(block[k], sigma, **options)
    return out


def denoise_stack(array, sigma, *, frames_per_task=1, **options) -> da.Array:
    """Denoise every image of a stack (frames x H x W), one task per chunk of frames.

    Parameters
    ----------
    array : dask.array.Array or numpy.ndarray
        The images, frames x H x W (x 3 once kolt.denoise takes colour), of
        a dtype kolt.denoise takes. Each image
        goes to a task whole; the frames are chunked ``frames_per_task`` at a
        time (None keeps a Dask array's own chunks along the frames).
    sigma : float or None
        Noise standard deviation on the 0..255 scale, for every frame; None
        estimates it for each frame on its own.
    **options
        As for :func:`kolt.denoise` (profile, stages, threads, exact and any
        parameter of the profile).

    Returns
    -------
    dask.array.Array
        The estimates, each with the same bits as ``kolt.denoise(frame, sigma,
        **options)`` on the frame alone, of the input's dtype and shape.
    """
    _check_array(array)
    colour = array.ndim == 4 and array.shape[-1] == 3
    if array.ndim != 3 and not (colour and kolt._kolt.colour_supported):
        raise ValueError(f"array must be three-dimensional (frames x H x W), was {array.ndim}-dimensional")
    options = _options(sigma, options)
    if frames_per_task is None and isinstance(array, da.Array):
        frames = array.chunks[0]
    else:
        if not isinstance(frames_per_task, int) or frames_per_task < 1:
            raise ValueError(f"frames_per_task must be a whole number of at least 1, was {frames_per_task!r}")
        frames = frames_per_task
    stack = _as_dask(array, (frames,) + (-1,) * (array.ndim - 1))
    return stack.map_blocks(_denoise_frames, sigma=sigma, options=options, dtype=stack.dtype,
                            meta=np.empty((0,) * array.ndim, stack.dtype))


def _grid_step(settings: dict) -> int:
    """The period of every stage's grid of reference blocks: tiles that start
    on a multiple of it put their grids on the whole image's."""
    step = max(1, settings["refStep"])
    if settings.get("stages", 1) >= 2:
        step = math.lcm(step, max(1, settings.get("wienerRefStep", step)))
    return step


def depth_for(sigma, **options) -> int:
    """The tile overlap that covers what one output pixel reads: per stage, the
    reference blocks whose groups can hold a block over it, their search
    windows and those windows' blocks, 2 searchRadius + blockSize - 1 pixels
    (the second stage matching on the first's estimate, the reaches add up);
    rounded up to a multiple of every stage's reference step, so that each
    tile's grids of reference blocks lie on the whole image's."""
    s = kolt._settings(sigma, **options)
    reach = 2 * s["searchRadius"] + s["blockSize"] - 1
    if s.get("stages", 1) >= 2:
        reach += 2 * s.get("wienerSearchRadius", s["searchRadius"]) + s.get("wienerBlockSize", s["blockSize"]) - 1
    step = _grid_step(s)
    return step * math.ceil(reach / step)


def _chunks(size: int, tile: int, depth: int) -> tuple:
    """Chunks of `tile` pixels along one side; a last one thinner than the
    overlap is folded into the one before (map_overlap needs the overlap to
    fit in every chunk)."""
    if size <= tile:
        return (size,)
    count, rest = divmod(size, tile)
    chunks = [tile] * count
    if rest >= depth:
        chunks.append(rest)
    else:
        chunks[-1] += rest
    return tuple(c for c in chunks if c)


def _denoise_tile(block, sigma, options):
    options = dict(options)
    options.setdefault("threads", threads_per_task())
    return kolt.denoise(block, sigma, **options)


def denoise_large(array, sigma, *, tile=1024, depth=None, **options) -> da.Array:
    """Denoise one image too large for one call, as overlapping tiles.

    Each tile of ``tile`` x ``tile`` pixels is denoised with ``depth`` pixels
    of its neighbours around it (``map_overlap``; none beyond the image's
    edges), and the overlap is cut off again. The default depth,
    :func:`depth_for`, covers what the block matching of every stage reads.
    The tiles still differ from the whole-image result throughout, though
    not in quality, with the default and fast profiles: they thin out their
    grid of reference blocks where groups keep almost nothing, so a tile's
    grid, starting afresh at its edge, drifts apart from the whole image's.
    On a regular grid (profile "quality") the tiles are the whole-image
    result but for the last bits of sums grouped differently (the exact
    engine's first stage: its bits), when the whole image adapts its
    threshold as the central tile does: every tile takes the threshold the
    central tile adapts to (below sigma 30 its measured risk; the given one
    when thresholdScale or thresholdFactor is given).
    docs/benchmarks/python.md gives the measured difference.

    Parameters
    ----------
    array : dask.array.Array or numpy.ndarray
        The image, H x W, of a dtype kolt.denoise takes.
    sigma : float or None
        Noise standard deviation on the 0..255 scale. None estimates it once
        from the image's central tile (at most tile x tile pixels), which is
        computed first.
    tile : int
        Side of a tile before the overlap, rounded up to a multiple of the
        reference steps.
    depth : int or None
        Overlap on each side; None for :func:`depth_for`'s.
    **options
        As for :func:`kolt.denoise`.
    """
    _check_array(array)
    if array.ndim != 2:
        raise ValueError(f"array must be two-dimensional (H x W), was {array.ndim}-dimensional")
    options = _options(sigma, options)
    step = _grid_step(kolt._settings(sigma, **options))
    if not isinstance(tile, int) or tile < 1:
        raise ValueError(f"tile must be a whole number of at least 1, was {tile!r}")
    given = tile
    tile = step * math.ceil(tile / step)
    if depth is None:
        depth = depth_for(sigma, **options)
    if not isinstance(depth, int) or depth < 0:
        raise ValueError(f"depth must be a whole number of at least 0, was {depth!r}")
    if depth > tile:
        # The caller's numbers: the tile as given, and what it was rounded to.
        rounded = f" (rounded up to {tile}, a multiple of the reference step {step})" if tile != given else ""
        raise ValueError(f"tile must be at least the overlap depth {depth}, was {given}{rounded}")
    rows, cols = array.shape
    image = _as_dask(array, (_chunks(rows, tile, depth), _chunks(cols, tile, depth)))
    # A side in one chunk needs no overlap.
    depths = {axis: depth if len(image.chunks[axis]) > 1 else 0 for axis in (0, 1)}
    r0, c0 = max(0, (rows - tile) // 2), max(0, (cols - tile) // 2)
    centre = None
    if sigma is None:
        centre = np.asarray(image[r0:r0 + tile, c0:c0 + tile].compute())
        sigma = kolt.estimate_sigma(centre)
    # Every tile takes the threshold the central tile adapts to (its measured
    # risk, its flat share): a tile measuring its own would differ from its
    # neighbours.
    if centre is None:
        centre = np.asarray(image[r0:r0 + tile, c0:c0 + tile].compute())
    # And the clipping the central tile shows: a tile without a value at 0 or
    # 1 would not see it.
    options = dict(options, clipCorrection=kolt._clip_correction(centre, sigma, **options))
    options = dict(options, thresholdScale=kolt._threshold_scale(centre, sigma, **options), thresholdRisk=0)
    return image.map_overlap(_denoise_tile, depth=depths, boundary="none", sigma=sigma, options=options,
                             dtype=image.dtype, meta=np.empty((0, 0), image.dtype))


def _frames_radius(array, frames_per_task, temporal_radius, options) -> int:
    """The stack's layout and task size checked; the temporal radius, the profile's when None."""
    if array.ndim not in (3, 4) or (array.ndim == 4 and array.shape[-1] != 3):
        raise ValueError("array must be T x H x W (grey) or T x H x W x 3 (RGB), was "
                         + " x ".join(map(str, array.shape)))
    if not isinstance(frames_per_task, int) or isinstance(frames_per_task, bool) or frames_per_task < 1:
        raise ValueError(f"frames_per_task must be a whole number of at least 1, was {frames_per_task!r}")
    if temporal_radius is None:
        temporal_radius = kolt._kolt.default_temporal_radius(options.get("profile", "default"))
    return temporal_radius


def _starts(chunks) -> list:
    """Where each chunk begins along the frames."""
    return [sum(chunks[:k]) for k in range(len(chunks))]


def _denoise_frame_block(block, sigma, options, depth_, starts, block_info=None):
    options = dict(options)
    options.setdefault("threads", threads_per_task())
    # Only the frames this task delivers are estimated; the overlap, cut off
    # again, only serves them.  firstIndex: where the block lies in the stack,
    # which places the blocks the sums are added in.
    where, chunks = block_info[0]["chunk-location"][0], block_info[0]["num-chunks"][0]
    first = depth_ if where > 0 else 0
    last = len(block) - 1 - (depth_ if where < chunks - 1 else 0)
    return kolt.denoise_frames(block, sigma, firstKept=first, lastKept=last,
                               firstIndex=max(0, starts[where] - depth_), **options)


def _part_call(sigma, options) -> tuple:
    """The native part calls' arguments: sigma, profile, settings and frame settings."""
    options = dict(options)
    options.setdefault("threads", threads_per_task())
    temporal_radius = options.pop("temporal_radius", None)
    profile = options.pop("profile", "default")
    stages = options.pop("stages", 2)
    threads = options.pop("threads")
    pairs, stack = kolt._frame_pairs(temporal_radius, profile, stages, threads, options)
    return kolt._sigma(sigma), profile, pairs, stack


def _part_stage(blocks, sigma, options, count, radius, first, ref_first, ref_last, level, *pilots):
    """One stage of a part's reference frames at one level (0: the frames
    themselves, each coarse level halves them once more), on its chunk and
    its neighbours' (``blocks``: (stack index of the first frame, frames)
    each): the estimates of the frames whose references all lay in the part
    (stacked), and the pieces of the others, (frame, pieces) each: those
    within r of the part's first frame (which the part before adds to), and
    those within r of its last."""
    levels, profile, pairs, stack = _part_call(sigma, options)
    start = blocks[0][0]
    frames = np.concatenate([np.asarray(b) for _, b in blocks])
    frames = frames[first - start:min(count, ref_last + 1 + radius) - start]
    guide = np.concatenate(pilots) if pilots else None
    planes = kolt._kolt.frames_part_stage(kolt._native(frames), levels, profile, pairs, stack, count,
                                          first, ref_first, ref_last, level, guide)
    done = [estimate for _, estimate, _ in planes if estimate is not None]
    before = [(t, pieces) for t, estimate, pieces in planes if estimate is None and t < ref_first + radius]
    after = [(t, pieces) for t, estimate, pieces in planes if estimate is None and t >= ref_first + radius]
    return (np.stack(done) if done else None), before, after


def _part_fold(left, right, last, level, shape, dtype, sigma, options, count):
    """The frames around a cut between two parts from both parts' pieces, at one level."""
    levels, profile, pairs, stack = _part_call(sigma, options)
    pieces = {}
    for t, part in list(left) + list(right):
        pieces.setdefault(t, []).extend(part)
    rows, cols = shape[0], shape[1]
    channels = 3 if len(shape) == 3 else 1
    return np.stack([kolt._kolt.frames_part_fold(pieces[t], last, level, rows, cols, channels, dtype, levels,
                                                 profile, pairs, stack, count) for t in sorted(pieces)])


def _part_fuse(shape, dtype, sigma, options, count, *estimates):
    """Frames from their last-stage estimates at every level (finest first)."""
    levels, profile, pairs, stack = _part_call(sigma, options)
    channels = 3 if len(shape) == 3 else 1
    return kolt._kolt.frames_part_fuse(list(estimates), shape[0], shape[1], channels, dtype, levels, profile,
                                       pairs, stack, count)


def _frames_in_parts(stack, sigma, options, cuts, radius, stages):
    """The graph of a stack cut into parts at `cuts`: at each level (``stages``:
    each level's stages, finest first) each stage runs every part's own
    reference frames once (on its frames and the r each side), and the frames
    within r of a cut are put together from both parts' sums; with coarse
    levels, small tasks then put each frame together from its levels'
    estimates."""
    import dask

    count = stack.shape[0]
    frame_shape = stack.shape[1:]
    dtype = stack.dtype
    parts = list(zip(cuts[:-1], cuts[1:]))
    chunks = list(stack.to_delayed().ravel())
    # A part's frames and the r each side lie in its chunk and its neighbours'.
    inputs = [[(cuts[k], chunks[k]) for k in range(max(0, j - 1), min(len(parts), j + 2))
               if (k == j or radius > 0)] for j in range(len(parts))]
    stage = dask.delayed(_part_stage, nout=3, pure=True)
    fold = dask.delayed(_part_fold, pure=True)

    def run(level, pilots, last):
        done, folds = [], []
        for j, (a, b) in enumerate(parts):
            extra = () if pilots is None else pilots[j]
            done.append(stage(inputs[j], sigma, options, count, radius, max(0, a - radius), a, b - 1, level, *extra))
        for j in range(len(parts) - 1 if radius > 0 else 0):
            folds.append(fold(done[j][2], done[j + 1][1], last, level, frame_shape, dtype.name, sigma, options,
                              count))
        return done, folds

    def interior(j):
        a, b = parts[j]
        return (a + radius if j > 0 else 0), (b - radius if j < len(parts) - 1 else count)

    # The frames in order: each part's inner ones, then the 2 r around its cut.
    lengths = []
    for j in range(len(parts)):
        low, high = interior(j)
        if high > low:
            lengths.append(high - low)
        if j < len(parts) - 1 and radius > 0:
            lengths.append(2 * radius)

    def estimates(level):
        """The level's last-stage estimates, one delayed array per segment of `lengths`."""
        done, folds = run(level, None, stages[level] == 1)
        if stages[level] == 2:
            pilots = []
            for j in range(len(parts)):
                low, high = interior(j)
                pieces = [folds[j - 1]] if j > 0 and radius > 0 else []
                if high > low:
                    pieces.append(done[j][0])
                if j < len(parts) - 1 and radius > 0:
                    pieces.append(folds[j])
                pilots.append(tuple(pieces))
            done, folds = run(level, pilots, True)
        segments = []
        for j in range(len(parts)):
            low, high = interior(j)
            if high > low:
                segments.append(done[j][0])
            if j < len(parts) - 1 and radius > 0:
                segments.append(folds[j])
        return segments

    levels = [estimates(level) for level in range(len(stages))]
    if len(levels) == 1:
        segments = levels[0]
    else:
        fuse = dask.delayed(_part_fuse, pure=True)
        segments = [fuse(frame_shape, dtype.name, sigma, options, count, *each) for each in zip(*levels)]
    return da.concatenate([da.from_delayed(segment, shape=(n,) + frame_shape, dtype=dtype)
                           for segment, n in zip(segments, lengths)], axis=0)


def denoise_frames(array, sigma, *, temporal_radius=None, frames_per_task=16, **options) -> da.Array:
    """Denoise a stack of frames together (see :func:`kolt.denoise_frames`), in tasks along the frames.

    The stack is cut into parts of ``frames_per_task`` frames (rounded up to
    whole blocks of 8, and to at least 2 r; r the temporal radius), and each
    stage runs each part's own reference frames once, in a task that reads
    the part's frames and the r on each side: the first stage's tasks give
    the pilot of the frames whose reference frames all lay in the part, and
    the sums of the others, which a small task adds to the neighbouring
    part's in the local call's order; the second stage's tasks do the same
    on the pilot.  With coarse levels (the profile's coarsePasses at strong
    noise, or flat content) each level, the frames halved once more, is cut
    into the same parts and run the same way, and a small task per segment
    puts each frame together from its levels' estimates.  The result has the
    same bits as the local call on the whole stack, for the work of one local
    call in all.  A task holds its frames and 2 r,
    their pilots and sums (about 7 planes a frame, numerators and weights
    included); the result comes in chunks of the parts' inner frames and the
    2 r frames around each cut.

    Parameters
    ----------
    array : dask.array.Array or numpy.ndarray
        T x H x W or T x H x W x 3, of a dtype kolt.denoise_frames takes.
    sigma : float, tuple of 3 floats or None
        On the 0..255 scale; None estimates it once for the whole stack, from
        the same frames the local call uses, which are computed first.
    temporal_radius : int or None
        As for :func:`kolt.denoise_frames`; None takes the profile's.
    frames_per_task : int
        Frames of a part (rounded up to a multiple of 8 and to at least 2 r).
    **options
        As for :func:`kolt.denoise_frames`.
    """
    temporal_radius = _frames_radius(array, frames_per_task, temporal_radius, options)
    # Checked as the local call checks them, before any task runs.
    kolt._check_frames(array.shape, array.dtype, sigma, temporal_radius, **options)
    options = dict(options, temporal_radius=temporal_radius)
    depth = 4 * temporal_radius
    count = array.shape[0]
    stack = _as_dask(array, (_chunks(count, max(frames_per_task, depth), depth),) + (-1,) * (array.ndim - 1))
    used = min(count, 16)
    picks = [0] if used == 1 else [k * (count - 1) // (used - 1) for k in range(used)]
    # What the local call measures the stack on.
    sample = np.asarray(stack[picks].compute())
    if sigma is None:
        sigma = kolt.estimate_frames_sigma(sample)
    if count > 1 and "flatShare" not in options:
        # The whole stack's flat share, as the local call measures it, for
        # every task: a task's own frames would give another.
        share = kolt._frames_flat_share(sample, sigma, **options)
        if share >= 0:
            options = dict(options, flatShare=share)
    if count > 1:
        # And the clipping they show, as the local call sees it.
        options = dict(options, clipCorrection=kolt._frames_clip_correction(sample, sigma, **options))
        channels = 3 if array.ndim == 4 else 1
        part = _part_call(sigma, options)
        _, stages, radius, block = kolt._kolt.frames_part_plan(
            array.shape[1], array.shape[2], channels, np.dtype(array.dtype).name, *part, count)
        # Parts of whole blocks, each at least 2 r frames, so that the frames
        # within r of one cut lie clear of the next.
        size = block * math.ceil(max(frames_per_task, 2 * radius, 1) / block)
        lengths = _chunks(count, size, 2 * radius)
        if len(lengths) > 1:
            stack = stack.rechunk((lengths,) + (-1,) * (array.ndim - 1))
            cuts = _starts(lengths) + [count]
            return _frames_in_parts(stack, sigma, options, cuts, radius, stages)
    # One frame, or one part: the local call.
    depths = {0: depth if len(stack.chunks[0]) > 1 else 0}
    depths.update({axis: 0 for axis in range(1, array.ndim)})
    return stack.map_overlap(_denoise_frame_block, depth=depths, boundary="none", sigma=sigma, options=options,
                             depth_=depths[0], starts=_starts(stack.chunks[0]), dtype=stack.dtype,
                             meta=np.empty((0,) * array.ndim, stack.dtype))


from kolt.dask_poisson import denoise_frames_poisson  # noqa: E402  (stacks of counts)

__all__.append("denoise_frames_poisson")
