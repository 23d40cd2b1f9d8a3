"""The norvale module itself: errors as exceptions with the board's messages,
memory and registers as a debugger sees them, host actions at their virtual
times, saved states, coverage, and running without the GIL."""
import threading
from pathlib import Path

import pytest

import norvale
from conftest import SCENARIOS


def test_errors_are_exceptions_with_the_boards_messages(tmp_path, request):
    image = request.config.getoption("norvale_image")
    with pytest.raises(norvale.ImageError, match="cannot open"):
        norvale.Board(str(tmp_path / "none.elf"))
    (tmp_path / "bad.json").write_text('{"altitude": "high"}')
    with pytest.raises(norvale.ScenarioError):
        norvale.Board(image, str(tmp_path / "bad.json"))
    with pytest.raises(norvale.ScenarioError):
        norvale.Board(image, sample="00 11")
    with pytest.raises(TypeError, match="unexpected option 'speed'"):
        norvale.Board(image, speed=2)
    b = norvale.Board(image)
    with pytest.raises(ValueError):
        b.run_for(-1)
    with pytest.raises(ValueError):
        b.run_for("soon")
    with pytest.raises(ValueError):
        b.run_until_line("(", timeout=0.1)
    with pytest.raises(KeyError):
        b.symbol("no_such_symbol")
    with pytest.raises(ValueError):
        b.reg("r99")
    with pytest.raises(ValueError):
        b.press("SW9")
    with pytest.raises(norvale.StateError):
        b.load(b"not a state")
    with pytest.raises(norvale.Error, match="coverage=True"):
        b.coverage()
    assert issubclass(norvale.Timeout, AssertionError)
    b.close()
    with pytest.raises(norvale.Error, match="closed"):
        b.run_for(0.1)


def test_memory_registers_symbols_and_pins(board):
    board.run_until_line(r"value=", timeout=1)
    disp = board.symbol("disp")
    assert 0x20000000 <= disp < 0x20008000
    raw = board.read(disp, 8)
    temperature = int.from_bytes(raw[0:4], "little", signed=True)
    assert temperature == 232500
    # A write goes where the firmware reads it; flash reads as the image.
    board.write(disp, (1234).to_bytes(4, "little"))
    assert board.read32(disp) == 1234
    assert board.read(0, 4) == open(board.image, "rb").read()[0x1000:0x1004] or board.read32(0) == 0x20000200
    # Reading a device register does not take what it holds (the UART's data register).
    status = board.read32(0x4000C018)
    assert board.read32(0x4000C018) == status
    regs = board.registers
    assert set(regs) >= {"r0", "sp", "lr", "pc", "xpsr"}
    assert 0x20000000 <= regs["sp"] <= 0x20000200
    assert board.reg("pc") == regs["pc"]
    board.set_reg("r7", 0x1234)
    assert board.reg("r7") == 0x1234
    assert board.symbol("main") & 1, "a Thumb function's symbol value"
    # A C++ function by its plain name, without the parameters.
    assert board.symbol("Timer1IntHandler") & ~1 < 0x40000
    assert board.pin("PF2") == board.led("blue")
    with pytest.raises(ValueError):
        board.pin("PZ9")


def test_a_button_press_at_its_time(request):
    # The board's own button program: SW1 (PF4, pulled up) toggles the green
    # LED when it is still down 20 ms after its falling edge.
    image = Path(request.config.getoption("norvale_image")).parents[1] / "board" / "testimages" / "button.elf"
    b = norvale.Board(str(image))
    b.run_for(0.01)
    assert b.pin("PF4") and not b.led("green")
    b.press("SW1", at=0.02, for_=0.05)
    b.run_until(0.03)
    assert not b.pin("PF4")
    b.run_until(0.08)
    assert b.pin("PF4") and b.led("green")
    b.press("SW1", for_=0.005)  # too short to count
    b.run_for(0.05)
    assert b.led("green")


def test_another_board_by_name(request):
    # The twin-altimeter board: a second altimeter at 0x61, a fourth LED, one button.
    image = request.config.getoption("norvale_image")
    with pytest.raises(ValueError, match="the boards are evaluation, twin-altimeter"):
        norvale.Board(image, board="nosuch")
    with pytest.raises(norvale.ScenarioError, match=r"\"SW2\" is not a button of the board \(SW1\)"):
        norvale.Board(image, {"buttons": [{"button": "SW2", "press": [0.1, 0.2]}]}, board="twin-altimeter")
    b = norvale.Board(image, board="twin-altimeter")
    b.run_until_line(r"value=", timeout=1)
    assert not b.led("amber")
    with pytest.raises(ValueError, match=r"\(SW1\)"):
        b.press("SW2")
    b.run_for(0.3)
    s = b.summary()
    assert s["board"] == "twin-altimeter"
    assert s["sensor2"]["samples"] == 0 and s["sensor"]["samples"] > 0
    assert s["passes"] > 0
    assert "board" not in norvale.Board(image).summary()


def test_sensor_values_set_while_running(board):
    board.run_until_line(r"value=", timeout=1)
    board.set_sensor(altitude=500.0, temperature=20.0)
    line, t = board.run_until_line(r"value=200000 5000000", timeout=0.5)
    assert t > board.time - 0.5


@pytest.mark.norvale(scenario=SCENARIOS / "ramp.json")
def test_a_saved_state_runs_on_as_the_run_did(board):
    board.run_until(1.0)
    state = board.save()
    board.run_until(1.3)
    first = board.lines[-1]
    board.load(state)
    assert board.time == pytest.approx(1.0)
    board.run_until(1.3)
    assert board.summary()["virtual_seconds"] == pytest.approx(1.3, abs=1e-6)
    assert board.lines[-1][1] >= first[1]


@pytest.mark.norvale(coverage=True)
def test_coverage_of_the_run(board):
    board.run_until_line(r"value=", timeout=1)
    lcov = board.coverage()
    assert "SF:" in lcov and "/firmware/app/main.cpp" in lcov
    assert "FNDA:1,main" in lcov
    assert "BRDA:" in lcov


def test_running_releases_the_gil(request):
    image = request.config.getoption("norvale_image")
    boards = [norvale.Board(image, fast_forward=False) for _ in range(2)]
    ticks = 0
    threads = [threading.Thread(target=b.run_for, args=(0.2,)) for b in boards]
    for t in threads:
        t.start()
    while any(t.is_alive() for t in threads):
        ticks += 1
        threading.Event().wait(0.001)
    for t in threads:
        t.join()
    assert ticks > 10
    # Two boards of one image run alike, whatever thread ran them.
    assert boards[0].console == boards[1].console
    assert boards[0].time == boards[1].time == pytest.approx(0.2, abs=1e-6)
