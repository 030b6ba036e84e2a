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
def usable_cpus() -> int: ...
