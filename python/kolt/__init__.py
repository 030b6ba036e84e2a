"""kolt removes white Gaussian noise from grey-scale images.

It works by block matching and collaborative hard thresholding in a
three-dimensional transform domain, with the same core and the same bits as
the command-line tool ``kolt`` and the Octave/MATLAB call ``kolt_denoise``.

    >>> import kolt
    >>> out = kolt.denoise(noisy, 25)                  # sigma on the 0..255 scale
    >>> out = kolt.denoise(noisy)                      # sigma estimated from the image
    >>> out = kolt.denoise(noisy, 10, profile="quality", searchRadius=10)
    >>> kolt.estimate_sigma(noisy)                     # 0..255 scale
    >>> kolt.profile("default", 25)                    # the parameters it uses

Many images or one huge image on a Dask cluster: see :mod:`kolt.dask`.
"""

from __future__ import annotations

import numbers

import numpy as np

from . import _kolt

__version__: str = _kolt.__version__

__all__ = ["denoise", "estimate_sigma", "profile", "profiles", "__version__"]

def _text(name: str, value) -> str:
    """A setting's value as the text ``kolt denoise --set NAME=VALUE`` takes."""
    if isinstance(value, (bool, np.bool_)):
        return "true" if value else "false"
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


def _sigma(sigma) -> float | None:
    if sigma is None:
        return None
    if isinstance(sigma, (bool, np.bool_)) or not isinstance(sigma, numbers.Real):
        raise TypeError(f"sigma must be a number (0..255 scale) or None, was {type(sigma).__name__}")
    return float(sigma)


def denoise(image, sigma=None, *, profile="default", stages=2, threads=0, exact=False, **settings):
    """Denoise an image corrupted by white Gaussian noise.

    Parameters
    ----------
    image : numpy.ndarray
        Noisy grey-scale image, H x W, of dtype uint8, uint16 (their full
        range: 0..255 and 0..65535), float32 or float64 (the 0..1 scale), any
        strides, at least 2 x 2 (a profile's block shrinks to a smaller
        image). Integer samples hold their noise clipped to the range, and
        the bias that leaves is undone (clipCorrection=1, as the command line
        does for image files; give clipCorrection=0 for noise that was never
        clipped). Colour H x W x 3 is refused until the engine takes colour.
    sigma : float or None
        Noise standard deviation on the 0..255 scale for every dtype: 25
        means 25/255 of the full range. None estimates it from the image
        (see :func:`estimate_sigma`).
    profile : str
        Named set of parameters: default, quality, dct, fast, large (see
        :func:`profiles`; :func:`profile` gives their values).
    stages : int
        2: the basic estimate serves as the pilot of a second, Wiener stage on
        the noisy image (the wiener* settings); 1: the basic estimate alone.
    threads : int
        Worker threads, 0 for all cores. The result is the same for every count.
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
        wienerKaiserBeta, clipCorrection (numbers), transform and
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
    return {key: _value(text) for key, text in _kolt.settings(profile, 25.0 if sigma is None else sigma, pairs)}


def estimate_sigma(image) -> float:
    """Estimate the standard deviation of white Gaussian noise in an image.

    Returns sigma on the 0..255 scale, from the median absolute value of the
    finest diagonal wavelet details (robust to edges). The image is H x W of
    the dtypes :func:`denoise` takes, at least 2 x 2 pixels.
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
    if sigma is None:
        raise TypeError("sigma must be a number (0..255 scale), was None")
    if not isinstance(name, str):
        raise TypeError(f"name must be a profile's name, was {type(name).__name__}")
    return {key: _value(text) for key, text in _kolt.settings(name, sigma, [])}


def profiles() -> dict:
    """The profiles' names, each with one line describing it."""
    return dict(_kolt.profiles())
