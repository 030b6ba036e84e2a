"""kolt removes white Gaussian noise from grey-scale and colour images.

It works by block matching and collaborative hard thresholding in a
three-dimensional transform domain, with the same core and the same bits as
the command-line tool ``kolt`` and the Octave/MATLAB call ``kolt_denoise``.

    >>> import kolt
    >>> out = kolt.denoise(noisy, 25)                  # sigma on the 0..255 scale
    >>> out = kolt.denoise(rgb, (20, 25, 30))          # H x W x 3, a sigma per channel
    >>> out = kolt.denoise(noisy)                      # sigma estimated from the image
    >>> out = kolt.denoise(noisy, 10, profile="quality", searchRadius=10)
    >>> kolt.estimate_sigma(noisy)                     # 0..255 scale
    >>> out = kolt.denoise_poisson(counts, a=1.0, b=4.0)  # var(z) = a E[z] + b
    >>> a, b = kolt.estimate_poisson_gaussian(counts)
    >>> clip = kolt.denoise_frames(video, 20)          # T x H x W (x 3): groups across frames
    >>> clip = kolt.denoise_frames_poisson(counts_t)   # a stack of counts, a and b estimated
    >>> kolt.profile("default", 25)                    # the parameters it uses

Many images or one huge image on a Dask cluster: see :mod:`kolt.dask`.
"""

from __future__ import annotations

import math
import numbers

import numpy as np

from . import _kolt

__version__: str = _kolt.__version__

__all__ = ["denoise", "denoise_frames", "denoise_frames_poisson", "denoise_poisson", "estimate_frames_poisson_gaussian",
           "estimate_poisson_gaussian", "estimate_sigma",
           "estimate_frames_sigma", "profile", "profiles", "usable_cpus",
           "__version__"]

def _text(name: str, value) -> str:
    """A setting's value as the text ``kolt denoise --set NAME=VALUE`` takes."""
    if isinstance(value, (bool, np.bool_)):
        # 1 and 0 serve every 0/1 setting (exact, clipCorrection).
        return "1" if value else "0"
    if isinstance(value, numbers.Integral):
        return str(int(value))
    if isinstance(value, numbers.Real):
        # repr gives the shortest text that reads back as the same double.
        return repr(float(value))
    if isinstance(value, str):
        return value
    raise TypeError(f"{name} must be a number or a name, was {type(value).__name__}")


def _native(image) -> np.ndarray:
    if not isinstance(image, np.ndarray):
        raise TypeError(f"image must be a NumPy array, was {type(image).__name__}")
    if not image.dtype.isnative:
        image = image.astype(image.dtype.newbyteorder("="))
    return image


# The largest noise level the calls take (0..255 scale): a hundred times the
# full range, beyond which the settings that follow sigma would overflow.
_MAX_SIGMA = 25500.0


def _sigma(sigma) -> list | None:
    """None, or the noise levels as a list: one, or three (R, G, B), each a
    finite number above 0 and at most _MAX_SIGMA, as the command line takes
    them; a message quotes the caller's value."""
    if sigma is None:
        return None
    shown = sigma.tolist() if isinstance(sigma, np.ndarray) else sigma
    if isinstance(sigma, np.ndarray) and sigma.ndim == 0:
        sigma = sigma[()]  # a 0-d array is the number it holds
    values = list(sigma) if isinstance(sigma, (tuple, list, np.ndarray)) else [sigma]
    for value in values:
        if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Real):
            raise TypeError("sigma must be a number (0..255 scale), three numbers (R, G, B) or None, was "
                            f"{type(sigma).__name__}")
    levels = [float(v) for v in values]
    each = " (each of R, G, B)" if len(levels) > 1 else ""
    if not all(math.isfinite(v) and v > 0 for v in levels):
        raise ValueError(f"sigma must be a finite number of at least 0 and not 0 (0..255 scale){each}, was {shown!r}")
    if any(v > _MAX_SIGMA for v in levels):
        raise ValueError(f"sigma too large: at most {_MAX_SIGMA:g} on the 0..255 scale{each}, was {shown!r}")
    return levels


def denoise(image, sigma=None, *, profile="default", stages=2, threads=0, exact=False, **settings):
    """Denoise an image corrupted by white Gaussian noise.

    Parameters
    ----------
    image : numpy.ndarray
        Noisy image, H x W (grey) or H x W x 3 (R, G, B colour), of dtype
        uint8, uint16 (their full range: 0..255 and 0..65535), float32 or
        float64 (the 0..1 scale), any strides, at least 2 x 2 (a profile's
        block shrinks to a smaller image). Colour is denoised in a
        luminance-chrominance space, the groups found on the luminance serving
        all three channels; H x W x 2 and H x W x 4 are refused: leave alpha
        out. Integer samples hold their noise clipped to the range, and the
        bias that leaves is undone (clipCorrection=1, as the command line does
        for image files; give clipCorrection=0 for noise that was never
        clipped). Float samples are taken as clipped when they show it: all
        in 0..1 with one in a thousand at 0 or 1 (not with exact=True, which
        keeps the noise model it is given).
    sigma : float, tuple of 3 floats or None
        Noise standard deviation on the 0..255 scale for every dtype: 25
        means 25/255 of the full range; for colour one for R, G and B or a
        3-tuple, one each; each above 0 and at most 25500, as on the command
        line (a 0-d NumPy array counts as its number). None estimates it from
        the image (each channel's for colour; see :func:`estimate_sigma`).
    profile : str
        Named set of parameters: default, quality, dct, fast, large (see
        :func:`profiles`; :func:`profile` gives their values).
    stages : int
        2: the basic estimate serves as the pilot of a second, Wiener stage on
        the noisy image (the wiener* settings); 1: the basic estimate alone.
    threads : int
        Worker threads, 0 for every CPU this process may use (see
        :func:`usable_cpus`). The result is the same for every count.
    exact : bool
        The exact engine: the bits of the kolt_thr_double module (extended
        sums in one serial order). The fast engine (the default) computes in
        double on bands of reference rows, within 0.01 dB of it and several
        times faster.
    **settings
        Override one parameter of the profile each, by the name
        ``kolt denoise --set`` takes: blockSize, refStep, maxGroupSize,
        searchRadius, stepSwitchCount, predictiveRadius, fullSearchPeriod,
        thresholdFactor, matchThreshold, prefilterFactor, kaiserBeta,
        thresholdScale, wienerBlockSize, wienerSearchRadius,
        wienerMaxGroupSize, wienerMatchThreshold, wienerRefStep,
        wienerKaiserBeta, clipCorrection, coarsePasses, adaptToContent,
        thresholdRisk (numbers), transform and
        groupTransform (names);
        ``kolt.profile(name, sigma)`` lists them with their values.

    Returns
    -------
    numpy.ndarray
        The estimate, of the input's dtype and shape; integers are rounded to
        the nearest sample and clipped to their range. It has the same bits as
        ``kolt denoise`` on a PNG holding the same samples, with the same options.

    Raises
    ------
    ValueError
        A bad image (shape, empty, NaN or infinite values, too small), sigma
        or setting; the message names it and the rule it broke.
    TypeError
        An image of another dtype, or a value of the wrong type.
    KeyboardInterrupt
        Ctrl-C while the call runs.

    Examples
    --------
    >>> out = kolt.denoise(noisy, 25)
    >>> out = kolt.denoise(scan_u16, 10, profile="quality", searchRadius=10)
    >>> out = kolt.denoise(photo)          # estimates sigma
    """
    image = _native(image)
    pairs = _pairs(profile, stages, threads, exact, settings)
    return _kolt.denoise(image, _sigma(sigma), profile, pairs)


def denoise_frames(frames, sigma=None, *, temporal_radius=None, profile="default", stages=2, threads=0,
                   **settings):
    """Denoise a stack of frames (a sequence, or the slices of a volume) together.

    Each frame's groups are drawn from its own frame and from the frames
    within ``temporal_radius`` of it, the search following the content from
    frame to frame, so that what the next frame shows again counts as
    evidence; the first and last frames get the neighbours they have.

    Parameters
    ----------
    frames : numpy.ndarray
        T x H x W (grey) or T x H x W x 3 (R, G, B), of the dtypes and scales
        :func:`denoise` takes.
    sigma : float, tuple of 3 floats or None
        As for :func:`denoise`; None estimates one level for the whole stack
        (one per channel for colour; see :func:`estimate_frames_sigma`).
    temporal_radius : int or None
        Frames searched each side, 0 to 16; None takes the profile's (5 for
        default, 1 for fast, 6 for quality).  0 denoises every frame alone.
    profile, stages, threads, **settings
        As for :func:`denoise`; trackedMatches (1..16, default 2) and
        trackingRadius (0..16, default 2) set how many of a frame's best
        positions the next frame's search starts from and how far around them
        it looks; flatShare (0..1, default -1: measured on up to 16 frames
        spread over the stack) is the flat share the settings adapt to
        (adaptToContent), which :mod:`kolt.dask` gives every task;
        stillFactor (0..16, default 1.05; 0: off) is how far, in units of
        the noise alone, a block's surroundings may differ in every frame
        within reach for its group to be averaged over those frames.
        ``exact`` is not available for frames. Float frames are taken as
        clipped (clipCorrection=1) when the frames the flat share is
        measured on show it together, as :func:`denoise` takes one image.

    Returns
    -------
    numpy.ndarray
        The estimates, of the input's shape and dtype.  A single frame gets
        exactly :func:`denoise`'s result.  The result is the same for every
        thread count, and frame t depends only on frames t - 4r ... t + 4r
        (r the temporal radius), which :func:`kolt.dask.denoise_frames` uses.
    """
    frames = _native(frames)
    pairs, stack = _frame_pairs(temporal_radius, profile, stages, threads, settings)
    if not isinstance(frames, np.ndarray) or frames.ndim not in (3, 4):
        shape = " x ".join(map(str, frames.shape)) if isinstance(frames, np.ndarray) else type(frames).__name__
        raise ValueError(f"frames must be T x H x W (grey) or T x H x W x 3 (RGB), was {shape}")
    out = _kolt.denoise_frames(frames, _sigma(sigma), profile, pairs, stack)
    return np.stack(out)


def _frame_pairs(temporal_radius, profile, stages, threads, settings):
    """The (name, text) settings of a frames call: the single-image ones, and the stack's own."""
    if settings.get("exact"):
        raise ValueError("exact must be false for frames: the exact engine takes single images")
    settings = {name: value for name, value in settings.items() if name != "exact"}
    frame_names = set(_kolt.frame_setting_names())
    stack = [(name, _text(name, value)) for name, value in settings.items() if name in frame_names]
    rest = {name: value for name, value in settings.items() if name not in frame_names}
    if temporal_radius is not None:
        if isinstance(temporal_radius, (bool, np.bool_)) or not isinstance(temporal_radius, numbers.Integral):
            raise TypeError(f"temporal_radius must be a whole number, was {type(temporal_radius).__name__}")
        stack.append(("temporalRadius", str(int(temporal_radius))))
    return _pairs(profile, stages, threads, False, rest), stack


def _check_frames(shape, dtype, sigma, temporal_radius=None, profile="default", stages=2, threads=0, **settings):
    """Raises as denoise_frames would on frames of this shape and dtype, without any."""
    pairs, stack = _frame_pairs(temporal_radius, profile, stages, threads, settings)
    channels = 3 if len(shape) == 4 else 1
    _kolt.check_frames(int(shape[1]), int(shape[2]), channels, np.issubdtype(dtype, np.integer), _sigma(sigma),
                       profile, pairs, stack)


def _threshold_scale(image, sigma, profile="default", stages=2, threads=0, exact=False, **settings):
    """The thresholdScale denoise runs with on this grey image (sigma on the 0..255 scale), as it adapts to it."""
    pairs = _pairs(profile, stages, threads, exact, settings)
    return _kolt.threshold_scale(_native(image), float(sigma), profile, pairs)


def _clip_correction(image, sigma, profile="default", stages=2, threads=0, exact=False, **settings):
    """The clipCorrection denoise runs with on this image (sigma on the 0..255 scale): chosen, or as it shows."""
    pairs = _pairs(profile, stages, threads, exact, settings)
    return _kolt.clip_correction(_native(image), float(sigma), profile, pairs)


def _frames_clip_correction(frames, sigma, temporal_radius=None, profile="default", stages=2, threads=0,
                            **settings):
    """The clipCorrection denoise_frames runs with, seen on these frames (all of them: up to 16)."""
    pairs, _ = _frame_pairs(temporal_radius, profile, stages, threads, settings)
    return _kolt.frames_clip_correction(_native(frames), _sigma(sigma), profile, pairs)


def _frames_flat_share(frames, sigma, temporal_radius=None, profile="default", stages=2, threads=0, **settings):
    """The flat share denoise_frames measures on these frames (all of them: up to 16), -1 if it does not adapt."""
    pairs, _ = _frame_pairs(temporal_radius, profile, stages, threads, settings)
    return _kolt.frames_flat_share(_native(frames), _sigma(sigma), profile, pairs)


def estimate_frames_sigma(frames):
    """One noise level (0..255 scale) for a whole stack, T x H x W or T x H x W x 3.

    The mean of :func:`estimate_sigma` over up to 16 frames spread evenly
    over the stack; a tuple (R, G, B) for colour.
    """
    return _kolt.estimate_frames_sigma(_native(frames))


def _pairs(profile, stages, threads, exact, settings) -> list:
    """The (name, text) settings a call applies on top of its profile, in order."""
    if not isinstance(profile, str):
        raise TypeError(f"profile must be a name, was {type(profile).__name__}")
    pairs = [(name, _text(name, value)) for name, value in settings.items()]
    pairs += [(name, _text(name, value)) for name, value in (("stages", stages), ("exact", exact), ("threads", threads))]
    return pairs


def _settings(sigma, profile="default", stages=2, threads=0, exact=False, **settings) -> dict:
    """Every parameter a denoise call with these arguments uses; raises as it would."""
    sigma = _sigma(sigma)
    pairs = _pairs(profile, stages, threads, exact, settings)
    # A colour call's profile follows the root mean square of its levels.
    level = 25.0 if sigma is None else sigma[0] if len(sigma) == 1 else float(np.sqrt(np.mean(np.square(sigma))))
    return {key: _value(text) for key, text in _kolt.settings(profile, level, pairs)}


def estimate_sigma(image):
    """Estimate the standard deviation of white Gaussian noise in an image.

    Returns sigma on the 0..255 scale, from the median absolute value of the
    finest diagonal wavelet details (robust to edges): a float for an H x W
    image, a tuple (R, G, B) for H x W x 3, each channel on its own. The image
    is of the dtypes :func:`denoise` takes, at least 2 x 2 pixels.
    """
    return _kolt.estimate_sigma(_native(image))


def _value(text: str):
    if text in ("true", "false"):
        return text == "true"
    try:
        return int(text)
    except ValueError:
        pass
    try:
        return float(text)
    except ValueError:
        return text


def profile(name: str, sigma: float) -> dict:
    """The parameters of profile ``name`` at noise level sigma (0..255 scale).

    A dict of name to value (int, float or str), in the order
    ``kolt profiles --sigma S`` lists them; some values follow sigma. Any of
    them can be given to :func:`denoise` as a keyword.
    """
    sigma = _sigma(sigma)
    if sigma is None or len(sigma) != 1:
        raise TypeError("sigma must be a number (0..255 scale), was " + ("None" if sigma is None else "a sequence"))
    if not isinstance(name, str):
        raise TypeError(f"name must be a profile's name, was {type(name).__name__}")
    return {key: _value(text) for key, text in _kolt.settings(name, sigma[0], [])}


def profiles() -> dict:
    """The profiles' names, each with one line describing it."""
    return dict(_kolt.profiles())


def _parameter(name: str, value):
    """None, or one number or three (R, G, B) as a list."""
    if value is None:
        return None
    values = list(value) if isinstance(value, (tuple, list, np.ndarray)) else [value]
    for v in values:
        if isinstance(v, (bool, np.bool_)) or not isinstance(v, numbers.Real):
            raise TypeError(f"{name} must be a number, three numbers (R, G, B) or None, was {type(value).__name__}")
    return [float(v) for v in values]


def denoise_poisson(z, a=None, b=None, *, profile="default", offset=0.0, passes=None, stages=2, threads=0,
                    return_parameters=False, **settings):
    """Denoise data whose noise grows with the signal: var(z | y) = a * y + b.

    Photon counts (microscopy, astronomy, X-ray, raw sensor data) carry
    Poisson noise scaled by the gain ``a`` plus Gaussian read noise of
    variance ``b``. The data is stabilised by the generalized Anscombe
    transform to noise of unit variance, denoised by both stages and brought
    back by the exact unbiased inverse (tabulated for the call's a and b). At
    low counts the pass is repeated on a mix of the data and the previous
    estimate, the first passes on binned data (below about 12 mean counts).
    Below 1.3 counts (profiles "default" and "fast") about half the passes
    run, below 1 count on the fast profile's search, unless the scene is
    sparse and bright (E[y^2] / E[y]^2 of the counts above 2: a dark sky with
    small bright objects), which tries two bin sizes and mixes them at the
    share of least estimated risk (Stein's unbiased risk, measured on the
    central 512 x 512 of a larger image); the other profiles do that below
    1.3 counts on every scene, and ``passes="mixed"`` wherever there are
    several passes. From 1 to 5 counts the default profile's passes run on a
    sparser grid (every fifth reference block, every seventh in the second
    stage): in all about one pass's cost.
    ``coarsePasses=2`` gains on smooth data (0.2 to 0.9 dB on smooth
    photographs) for about a third more time.

    Parameters
    ----------
    z : numpy.ndarray
        H x W or H x W x 3, any real or integer dtype the other calls take
        (uint8, uint16, float32, float64), in its own units: integers are
        counts, not scaled to 0..1.
    a, b : float, 3 floats or None
        The gain (>= 0) and the read-noise variance (>= 0), not both 0, in
        z's units; one for every channel or one per channel. None estimates
        it from the image (see :func:`estimate_poisson_gaussian`).
    profile : str
        As for :func:`denoise`; its values follow the noise after the transform.
    offset : float
        The data's level where the signal is 0 (a camera's black level).
    passes : tuple (n, final_mix, first_bin[, noise_scale]), "mixed" or None
        The passes (None: chosen from the mean count level; "mixed": the
        same with the mix of two bin sizes at every level): n passes, the
        data's share of the mix falling from 1 to final_mix, bins of
        first_bin, first_bin - 1, ... pixels a side down to 1, and the noise
        level the stages are told against the transform's unit (1).
    return_parameters : bool
        Also return the (a, b) used for each channel.
    **settings
        As for :func:`denoise`.

    Returns
    -------
    numpy.ndarray
        Estimates of E[z] in z's units, float64 (float32 for float32 input);
        with ``return_parameters`` a tuple (estimate, [(a, b), ...]).
    """
    z = _native(z)
    plan = _plan(offset, passes, mixed=True)
    pairs = _pairs(profile, stages, threads, False, settings)
    estimate, models = _kolt.denoise_poisson(z, _parameter("a", a), _parameter("b", b), float(offset), profile,
                                             pairs, plan)
    return (estimate, models) if return_parameters else estimate


def _plan(offset, passes, mixed=False) -> list:
    """The passes as the binding takes them ([] automatic, [0] automatic with the mix of bins when `mixed` allows
    it), offset checked."""
    if not isinstance(offset, numbers.Real) or isinstance(offset, (bool, np.bool_)):
        raise TypeError(f"offset must be a number, was {type(offset).__name__}")
    if passes is None:
        return []
    if isinstance(passes, str):
        if passes != "mixed" or not mixed:
            allowed = 'None, "mixed" or a tuple' if mixed else "None or a tuple"
            raise ValueError(f"passes must be {allowed}, was {passes!r}")
        return [0.0]
    if len(passes) not in (3, 4):
        raise ValueError("passes must be (n, final_mix, first_bin) or (n, final_mix, first_bin, noise_scale)")
    return [float(p) for p in passes]


def denoise_frames_poisson(frames, a=None, b=None, *, temporal_radius=None, profile="default", offset=0.0,
                           passes=None, stages=2, threads=0, return_parameters=False, _data_max=None, **settings):
    """Denoise a stack of count frames (a sequence, or the slices of a volume) together.

    Every frame is stabilised with the same a and b, the stack denoised as
    :func:`denoise_frames` denoises one (groups drawn across frames) at the
    noise the transform leaves, and each frame brought back by the exact
    unbiased inverse, as :func:`denoise_poisson` does for one image.

    Parameters
    ----------
    frames : numpy.ndarray
        T x H x W or T x H x W x 3, of the dtypes :func:`denoise_poisson`
        takes, in their own units.
    a, b : float, 3 floats or None
        As for :func:`denoise_poisson`; None estimates them from up to 16
        frames spread over the stack (see :func:`estimate_frames_poisson_gaussian`).
    temporal_radius : int or None
        As for :func:`denoise_frames`.
    profile, offset, passes, stages, threads, return_parameters, **settings
        As for :func:`denoise_poisson` (trackedMatches and trackingRadius as
        for :func:`denoise_frames`); automatic passes follow the mean count
        of the whole stack, without the single image's mix of two bin sizes.

    Returns
    -------
    numpy.ndarray
        Estimates of E[z], T x H x W (x 3), float64 (float32 for float32
        input); with ``return_parameters`` a tuple (estimate, [(a, b), ...]).
        A single frame gets exactly :func:`denoise_poisson`'s result.
    """
    frames = _native(frames)
    plan = _plan(offset, passes)
    pairs, stack = _frame_pairs(temporal_radius, profile, stages, threads, settings)
    if frames.ndim not in (3, 4):
        raise ValueError(f"frames must be T x H x W (grey) or T x H x W x 3 (RGB), was "
                         + " x ".join(map(str, frames.shape)))
    if not any(name == "temporalRadius" for name, _ in stack):
        stack.append(("temporalRadius", str(_kolt.default_temporal_radius(profile))))
    data_max = [] if _data_max is None else [float(v) for v in _data_max]
    out, models = _kolt.denoise_frames_poisson(frames, _parameter("a", a), _parameter("b", b), float(offset),
                                               profile, pairs, stack, plan, data_max)
    out = np.stack(out)
    return (out, models) if return_parameters else out


def estimate_frames_poisson_gaussian(frames):
    """a and b of var(z | y) = a * y + b for a whole stack, T x H x W or T x H x W x 3.

    The blocks of up to 16 frames spread evenly over the stack (first and
    last included) pooled in one fit, as :func:`estimate_poisson_gaussian`
    fits one image's; the same return value.
    """
    pairs = _kolt.estimate_frames_poisson_gaussian(_native(frames))
    if len(pairs) == 1:
        return pairs[0]
    return tuple(p[0] for p in pairs), tuple(p[1] for p in pairs)


def estimate_poisson_gaussian(z):
    """Estimate a and b of var(z | y) = a * y + b from one image.

    From local means and variances of the flattest 8 x 8 blocks at sixteen
    levels and a robust straight-line fit; blocks at clipped (saturated)
    values are left out. z as for :func:`denoise_poisson` (integers in their
    own units). Returns (a, b) for an H x W image, ((a_R, a_G, a_B),
    (b_R, b_G, b_B)) for H x W x 3.
    """
    pairs = _kolt.estimate_poisson_gaussian(_native(z))
    if len(pairs) == 1:
        return pairs[0]
    return tuple(p[0] for p in pairs), tuple(p[1] for p in pairs)


def usable_cpus() -> int:
    """The CPUs this process may run on, what ``threads=0`` takes: its CPU
    affinity (``taskset``, a batch scheduler's CPU set) capped by the CPU
    quota of its cgroup (a container's or a job's CPU limit), rounded up, at
    least 1."""
    return _kolt.usable_cpus()
