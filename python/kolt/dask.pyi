from typing import Any, Union

import dask.array as da
import numpy.typing as npt

_Array = Union[da.Array, npt.NDArray[Any]]
_Value = Union[int, float, str, bool]

def threads_per_task() -> int: ...
def depth_for(sigma: float | None, **options: _Value) -> int: ...
def denoise_stack(array: _Array, sigma: float | None, *, frames_per_task: int | None = ..., **options: _Value) -> da.Array: ...
def denoise_large(
    array: _Array, sigma: float | None, *, tile: int = ..., depth: int | None = ..., **options: _Value
) -> da.Array: ...
def denoise_frames(
    array: _Array,
    sigma: float | tuple[float, float, float] | None,
    *,
    temporal_radius: int | None = ...,
    frames_per_task: int = ...,
    **options: _Value,
) -> da.Array: ...
def denoise_frames_poisson(
    array: _Array,
    a: float | tuple[float, float, float] | None = ...,
    b: float | tuple[float, float, float] | None = ...,
    *,
    temporal_radius: int | None = ...,
    frames_per_task: int = ...,
    offset: float = ...,
    passes: tuple[float, ...] | None = ...,
    **options: _Value,
) -> da.Array: ...
