"""The norvale board, simulated: run a firmware image in virtual time and watch it from Python."""
from os import PathLike
from typing import Any, Dict, List, Mapping, Optional, Tuple, Union

Time = Union[float, int, str]  # seconds, or a text as scenario files write times ("250 ms")

class Error(RuntimeError): ...
class ImageError(Error): ...
class ScenarioError(Error): ...
class OutputError(Error): ...
class StateError(Error): ...
class FirmwareFault(Error): ...
class Timeout(Error, AssertionError): ...

class Board:
    def __init__(
        self,
        image: Union[str, PathLike[str]],
        scenario: Union[None, str, PathLike[str], Mapping[str, Any]] = None,
        *,
        sample: Optional[str] = ...,
        fast_forward: bool = ...,
        stop_on_fault: bool = ...,
        quiet: bool = ...,
        coverage: bool = ...,
        vcd: Union[None, str, PathLike[str]] = ...,
        trace_bus: Union[None, str, PathLike[str]] = ...,
        trace_led: Union[None, str, PathLike[str]] = ...,
        report: Union[None, str, PathLike[str]] = ...,
        nvm: Union[None, str, PathLike[str]] = ...,
        board: str = ...,
    ) -> None:
        """`board`: the board around the chip, as norvale-sim's --board names it
        ("evaluation", the default, or "twin-altimeter"; another name is a ValueError
        listing them). `nvm`: the EEPROM, the flash pages the firmware programs or erases and the
        hibernation block's battery-backed words, kept across runs in this file (as
        norvale-sim's --nvm): read now (a missing file is a first run; another file is
        refused with StateError), written atomically at close()."""
    @property
    def time(self) -> float: """Virtual time, in seconds."""
    @property
    def image(self) -> str: ...
    def run_for(self, t: Time) -> None: ...
    def run_until(self, t: Time) -> None: ...
    def run_until_text(self, text: str, timeout: Time = 1.0) -> float:
        """Runs until `text` appears on the console (its bytes); the virtual time it did. Raises Timeout."""
    def run_until_line(self, regex: str, timeout: Time = 1.0) -> Tuple[str, float]:
        """Runs until a screen line matches `regex`; the line and its virtual time. Raises Timeout."""
    @property
    def console(self) -> bytes: """Every byte the console UART has sent."""
    @property
    def lines(self) -> List[Tuple[str, float]]: """The screen lines so far, each with the time it ended."""
    @property
    def last_line(self) -> Optional[Tuple[str, float]]: ...
    def type(self, text: str, uart: int = 0) -> None:
        """Sends text to UART `uart` (0, the console, to 7) on its RX pin, one frame a byte as its receiver has room."""
    def uart(self, n: int) -> bytes: """Every byte UART n (0 to 7) has sent on its TX pin (0: the console's)."""
    def set_analog(self, pin: str, volts: Any) -> None:
        """The voltage on an analog input pin ("PE3") from now on: a number, or a signal in the scenario's forms."""
    def set_die_temperature(self, celsius: Any) -> None:
        """What the ADC's temperature sensor measures from now on: a number, or a signal in the scenario's forms."""
    def press(self, button: str, at: Optional[Time] = None, for_: Optional[Time] = None) -> None:
        """Presses SW1 or SW2 at virtual time `at` (now by default) for `for_` (0.1 s by default)."""
    def set_sensor(self, altitude: Optional[float] = None, temperature: Optional[float] = None) -> None:
        """The sensor measures these from now on (metres, degrees C)."""
    def read(self, address: int, n: int) -> bytes:
        """Memory as a debugger reads it: device registers without side effects."""
    def read32(self, address: int) -> int: ...
    def write(self, address: int, data: bytes) -> None: ...
    def reg(self, name: str) -> int: ...
    def set_reg(self, name: str, value: int) -> None: ...
    @property
    def registers(self) -> Dict[str, int]: ...
    def symbol(self, name: str) -> int: """A symbol's address (mangled name, or a function's plain name)."""
    def led(self, colour: str) -> bool: ...
    def pin(self, name: str) -> bool: """A pin's level, e.g. "PF2"."""
    def drive_pin(self, name: str, level: bool) -> None: ...
    def save(self) -> bytes: """The whole board's state."""
    def load(self, state: bytes) -> None: ...
    def summary(self) -> Dict[str, Any]: ...
    def coverage(self) -> str: """The lcov tracefile of the run so far (Board(coverage=True))."""
    def write_coverage(self, path: Union[str, PathLike[str]]) -> None: ...
    def reset(self) -> None:
        """A power-on reset: the image starts again; time, console and coverage go on."""
    def close(self) -> None: """Writes and closes the VCD, traces, report page and `nvm` file."""
    def __enter__(self) -> "Board": ...
    def __exit__(self, *args: Any) -> None: ...
