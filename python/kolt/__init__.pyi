from typing import Union

import numpy as np
import numpy.typing as npt

_Image = npt.NDArray[Union[np.uint8, np.uint16, np.float32, np.float64]]
_Value = Union[int, float, str, bool]

__version__: str

def denoise(
    image: _Image,
    sigma: float | tuple[float, float, float] | None = ...,
    *,
    profile: str = ...,
    stages: int = ...,
    threads: int = ...,
    exact: bool = ...,
    **settings: _Value,
) -> _Image: ...
def denoise_frames(
    frames: _Image,
    sigma: float | tuple[float, float, float] | None = ...,
    *,
    temporal_radius: int | None = ...,
    profile: str = ...,
    stages: int = ...,
    threads: int = ...,
    **settings: _Value,
) -> _Image: ...
def estimate_frames_sigma(frames: _Image) -> float | tuple[float, float, float]: ...
def estimate_sigma(image: _Image) -> float | tuple[float, float, float]: ...
def profile(name: str, sigma: float) -> dict[str, _Value]: ...
def profiles() -> dict[str, str]: ...
def denoise_poisson(
    z: _Image,
    a: float | tuple[float, float, float] | None = ...,
    b: float | tuple[float, float, float] | None = ...,
    *,
    profile: str = ...,
    offset: float = ...,
    passes: tuple[float, ...] | str | None = ...,
    stages: int = ...,
    threads: int = ...,
    return_parameters: bool = ...,
    **settings: _Value,
) -> npt.NDArray[Union[np.float32, np.float64]] | tuple[npt.NDArray[Union[np.float32, np.float64]], list[tuple[float, float]]]: ...
def estimate_poisson_gaussian(
    z: _Image,
) -> tuple[float, float] | tuple[tuple[float, float, float], tuple[float, float, float]]: ...
def denoise_frames_poisson(
    frames: _Image,
    a: float | tuple[float, float, float] | None = ...,
    b: float | tuple[float, float, float] | None = ...,
    *,
    temporal_radius: int | None = ...,
    profile: str = ...,
    offset: float = ...,
    passes: tuple[float, ...] | None = ...,
    stages: int = ...,
    threads: int = ...,
    return_parameters: bool = ...,
    **settings: _Value,
) -> npt.NDArray[Union[np.float32, np.float64]] | tuple[npt.NDArray[Union[np.float32, np.float64]], list[tuple[float, float]]]: ...
def estimate_frames_poisson_gaussian(
    frames: _Image,
) -> tuple[float, float] | tuple[tuple[float, float, float], tuple[float, float, float]]: ...
def usable_cpus() -> int: ...
