"""Host input beyond the console: typing to any UART (the UART1 echo example
answers on its own TX pin) and the analog inputs and die temperature changed
while the board runs (the ADC example's sequencer 3 converts them again)."""
import os
from pathlib import Path

import pytest

import norvale

EXAMPLES = Path(os.environ.get("NORVALE_EXAMPLES_DIR", "build-test/examples"))
TEST_IMAGES = Path(os.environ.get("NORVALE_TEST_IMAGES", "build-test/board/testimages"))


def test_text_typed_to_uart1_comes_back_from_the_echo():
    with norvale.Board(str(EXAMPLES / "uart1_echo.elf")) as b:
        b.run_for("1 ms")
        b.type("$GPRMC,1\r\n", uart=1)
        b.run_for("5 ms")
        assert b.uart(1) == b"$GPRMC,1\r\n"
        assert b.console == b"" and b.uart(0) == b""
        b.type("more", uart=1)
        b.run_for("5 ms")
        assert b.uart(1) == b"$GPRMC,1\r\nmore"
        s = b.summary()
        assert s["uart1"]["received_bytes"] == 14 and s["uart1"]["sent_bytes"] == 14
        for bad in (8, 99):
            with pytest.raises(ValueError, match="no UART"):
                b.type("x", uart=bad)
            with pytest.raises(ValueError, match="no UART"):
                b.uart(bad)


def readings(console, label):
    return [int(l.split()[1]) for l in console.decode().splitlines() if l.startswith(label + " ")]


def test_analog_inputs_and_die_temperature_change_while_running():
    image = str(TEST_IMAGES / "adc_reading.elf")
    # The example converts AIN0 (PE3), then the temperature sensor, then AIN0
    # three times on a 1 ms timer; the values change after its first line began.
    with norvale.Board(image, {"analog": [{"pin": "PE3", "volts": 1.0}]}) as b:
        b.run_until_text("ain0 ", timeout=1)
        b.set_analog("PE3", 2.5)
        b.set_die_temperature(100.0)
        b.run_until_text("done", timeout=1)
        assert readings(b.console, "ain0") == [round(1.0 * 4096 / 3.3)]
        assert readings(b.console, "temp") == [round((147.5 - 100.0) * 4096 / (75 * 3.3))]
        assert readings(b.console, "timer") == [round(2.5 * 4096 / 3.3)] * 3
    # The scenario's value forms: a ramp over the run's virtual time.
    with norvale.Board(image) as b:
        b.run_until_text("ain0 ", timeout=1)
        now = b.time
        b.set_analog("PE3", {"type": "ramp", "from": 0.0, "to": 3.3, "start": now, "end": now + 0.01})
        b.run_until_text("done", timeout=1)
        assert readings(b.console, "ain0") == [0]
        timer = readings(b.console, "timer")
        assert len(timer) == 3 and 0 < timer[0] < timer[1] < timer[2] < 4095
        with pytest.raises(ValueError, match="PZ9"):
            b.set_analog("PZ9", 1.0)
        with pytest.raises(ValueError, match="3.3"):
            b.set_analog("PE3", 5.0)
        with pytest.raises(ValueError):
            b.set_die_temperature("hot")
