# The C++ module under the trivox package. Use the functions of trivox itself;
# this module's functions take every argument positionally.
from typing import Optional, Tuple

import numpy as np
import numpy.typing as npt

MIN_SAMPLE_RATE: int
MAX_SAMPLE_RATE: int
FRAME_PERIOD_MS: float
FEATURE_FORMAT_VERSION: int
__version__: str

class Features:
    """Everything an analysis produced and everything a synthesis reads.

    The arrays are numpy views of the C++ storage: reading them copies nothing,
    and each view keeps its Features object alive. Built from arrays a model
    produced with keyword arguments (float64 or float32 in either byte order,
    or sequences; copied in); raises
    ValueError naming the field when an array has the wrong dimensions or
    dtype, when lengths or shapes disagree, or when a value is not finite, an F0
    is negative, a power is not positive or an aperiodicity lies outside [0, 1].
    """

    def __init__(
        self,
        *,
        sample_rate: int,
        f0: npt.ArrayLike,
        spectrogram: npt.ArrayLike,
        aperiodicity: Optional[npt.ArrayLike] = None,
        excitation: Optional[npt.ArrayLike] = None,
        time: Optional[npt.ArrayLike] = None,
        excitation_half: Optional[npt.ArrayLike] = None,
        noise_state: Optional[Tuple[int, int, int, int]] = None,
        frame_period_ms: float = 5.0,
        f0_floor: float = 80.0,
        f0_ceiling: float = 640.0,
        bands_per_octave: float = 2.0,
        f0_decimation: int = 12,
        f0_decimation_used: Optional[int] = None,
    ) -> None: ...
    @property
    def time(self) -> npt.NDArray[np.float64]:
        """Frame times in seconds (k * 5 ms), frame_count values."""
    @property
    def f0(self) -> npt.NDArray[np.float64]:
        """F0 in Hz per frame, 0 for an unvoiced frame; frame_count values."""
    @property
    def spectrogram(self) -> npt.NDArray[np.float64]:
        """Linear power envelope, frame_count x (fft_size // 2 + 1)."""
    @property
    def aperiodicity(self) -> Optional[npt.NDArray[np.float64]]:
        """Aperiodicity in [0, 1], frame_count x (fft_size // 2 + 1); None when not analysed."""
    @property
    def excitation(self) -> Optional[npt.NDArray[np.float64]]:
        """Excitation spectra (packed half spectrum), frame_count x (fft_size + 1); None when not analysed."""
    @property
    def excitation_half(self) -> Optional[npt.NDArray[np.int32]]:
        """Half the segment length in samples each excitation row was cut from; None when not known."""
    @property
    def noise_state(self) -> Tuple[int, int, int, int]:
        """The noise stream's four 32-bit state words after analysis."""
    @property
    def sample_rate(self) -> int:
        """Sampling rate, Hz."""
    @property
    def frame_period_ms(self) -> float:
        """Milliseconds between frames."""
    @property
    def fft_size(self) -> int:
        """Transform size of the spectra, samples."""
    @property
    def frame_count(self) -> int:
        """Number of frames."""
    @property
    def f0_floor(self) -> float:
        """Lowest F0 searched, Hz."""
    @property
    def f0_ceiling(self) -> float:
        """Highest F0 searched, Hz."""
    @property
    def bands_per_octave(self) -> float:
        """F0 analysis bands per octave."""
    @property
    def f0_decimation(self) -> int:
        """Decimation ratio asked for (0: chosen from the sampling rate)."""
    @property
    def f0_decimation_used(self) -> int:
        """Decimation ratio applied."""
    def copy(self) -> Features:
        """A deep copy."""
    def __copy__(self) -> Features: ...
    def __deepcopy__(self, memo: object) -> Features: ...
    def __getstate__(self) -> dict: ...
    def __setstate__(self, state: dict) -> None: ...
    def __len__(self) -> int: ...

def analyze(
    x: np.ndarray, fs: float, f0_floor: float, f0_ceiling: float, f0_decimation: int, source: str, threads: int
) -> Features: ...
def analyze_f0(
    x: np.ndarray, fs: float, f0_floor: float, f0_ceiling: float, f0_decimation: int, threads: int
) -> Tuple[np.ndarray, np.ndarray]: ...
def synthesize(
    features: Features, road: str, f0_scale: float, formant_stretch: float, pulse_placement: str, threads: int
) -> npt.NDArray[np.float64]: ...
def resynthesize(
    x: np.ndarray,
    fs: float,
    road: str,
    f0_scale: float,
    formant_stretch: float,
    pulse_placement: str,
    f0_floor: float,
    f0_ceiling: float,
    f0_decimation: int,
    threads: int,
) -> npt.NDArray[np.float64]: ...
def load(path: str) -> Features: ...
def save(features: Features, path: str, float32: bool) -> None: ...
def read_audio(path: str, channel: Optional[int], mix: bool) -> Tuple[npt.NDArray[np.float64], int]: ...
def write_audio(path: str, y: np.ndarray, fs: float, bits: str, gain_db: float) -> Tuple[int, float]: ...
def pitch_scale_range(fs: float) -> Tuple[float, float]: ...
def formant_stretch_range(fs: float) -> Tuple[float, float]: ...
