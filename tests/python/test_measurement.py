"""The measurement program on the board, as its system tests see it: the
console's text and value lines, the status LED, the sensor and the bus."""
import re

import pytest

import norvale
from conftest import SCENARIOS

VALUE = re.compile(r"value=(-?\d+) (-?\d+)")


def values(line):
    m = VALUE.search(line)
    assert m, line
    return int(m.group(1)), int(m.group(2))


def test_boot_text_then_the_default_value(board):
    t = board.run_until_text("testtest\r\n", timeout=0.1)
    assert 0 < t < 0.05
    line, when = board.run_until_line(r"value=", timeout=1)
    assert when > t
    assert values(line) == (232500, 1235000)
    # The line is repainted at the terminal's home position.
    assert b"\x1b[H" in board.console


@pytest.mark.norvale(scenario=SCENARIOS / "ramp.json")
def test_value_lines_follow_a_ramp(board):
    board.run_until(1.0)
    start = len(board.lines)
    board.run_until(3.0)
    lines = [(values(l), t) for l, t in board.lines[start:] if VALUE.search(l)]
    assert len(lines) > 500
    altitudes = [a for (_, a), _ in lines]
    assert altitudes == sorted(altitudes), "the altitude only climbs"
    for (temperature, altitude), t in lines[::50]:
        # 100 m to 400 m from 0.5 s to 10.5 s, one sample every 50 ms; in sixteenths of a metre.
        expected = 100 + 30 * (t - 0.5)
        assert abs(altitude / 10000 - expected) < 2.0, (t, altitude)
        assert 20.0 < temperature / 10000 < 21.5
    board.run_until(11.0)
    assert values(board.last_line[0])[1] == 4000000


@pytest.mark.norvale(scenario={"altitude": 250.0, "temperature": 18.75,
                               "faults": [{"type": "absent", "from": "300 ms", "until": "350 ms"}]})
def test_a_sensor_that_goes_absent_and_comes_back(board):
    board.run_until(0.3)
    assert values(board.last_line[0]) == (187500, 2500000)
    before = len(board.lines)
    board.run_until(0.35)
    # The loop goes on while nothing answers: value lines keep coming.
    assert len(board.lines) - before > 5
    board.run_until(0.45)
    line, _ = board.run_until_line(r"value=", timeout=0.1)
    assert values(line) == (187500, 2500000)
    assert board.summary()["bus"]["address_nacks"] > 0


@pytest.mark.norvale(scenario={"altitude": 250.0, "temperature": 18.75,
                               "faults": [{"type": "stuck_sda", "at": "500 ms"}]})
def test_a_stuck_bus_stops_the_loop_with_the_led_lit(board):
    board.run_until(0.5)
    last = board.last_line
    with pytest.raises(norvale.Timeout, match=r"no screen line matched .* last screen line"):
        board.run_until_line(r"value=", timeout=0.5)
    assert board.last_line == last
    # Ticks light the LED; no pass ends to turn it off.
    assert board.led("blue")
    board.run_for(0.3)
    assert board.led("blue")


def test_a_reset_boots_again(board):
    board.run_until_line(r"value=", timeout=1)
    t = board.time
    board.reset()
    assert board.time == t
    seen = board.run_until_text("testtest", timeout=0.1)
    assert seen > t
    line, _ = board.run_until_line(r"value=", timeout=1)
    assert values(line) == (232500, 1235000)
    assert board.console.count(b"testtest") == 2
