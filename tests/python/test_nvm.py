"""The board's non-volatile memories kept across runs in a file
(Board(nvm=...), as norvale-sim's --nvm): the boot counter example counts its
runs in EEPROM and logs each count in a flash page, and goes on counting from
one Board to the next."""
import os
from pathlib import Path

import pytest

import norvale

EXAMPLES = Path(os.environ.get("NORVALE_EXAMPLES_DIR", "build-test/examples"))
IMAGE = str(EXAMPLES / "nvm_counter.elf")
LOG_PAGE = 0x3F000


def boot(nvm):
    """One run of the counter; its count and the flash log's first words."""
    with norvale.Board(IMAGE, nvm=nvm) as b:
        b.run_for("10 ms")
        assert b.led("green")
        return b.read32(b.symbol("boots")), [b.read32(LOG_PAGE + 4 * i) for i in range(4)]


def test_the_counter_goes_on_from_one_board_to_the_next(tmp_path):
    nvm = tmp_path / "board.nvm"
    assert boot(nvm) == (1, [1, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF])
    assert nvm.exists()
    first = nvm.read_bytes()
    assert boot(str(nvm)) == (2, [1, 2, 0xFFFFFFFF, 0xFFFFFFFF])
    assert nvm.read_bytes() != first
    # Without the file, every run is a first one.
    assert boot(None)[0] == 1
    assert boot(str(nvm))[0] == 3


def test_the_file_is_written_when_the_board_is_closed(tmp_path):
    nvm = tmp_path / "board.nvm"
    b = norvale.Board(IMAGE, nvm=nvm)
    b.run_for("10 ms")
    assert not nvm.exists()
    b.close()
    assert nvm.exists()
    b.close()  # once only
    assert not list(tmp_path.glob("*.tmp*")), "the temporary file is left behind"
    assert boot(nvm)[0] == 2


@pytest.mark.parametrize("text", [
    "not json at all",
    '{"format": "something-else", "version": 1}',
    '{"format": "norvale-nvm", "version": 1, "eeprom": "00ff", "flash_pages": []}',
])
def test_a_foreign_or_damaged_file_is_refused_and_left_as_it_was(tmp_path, text):
    nvm = tmp_path / "bad.nvm"
    nvm.write_text(text)
    with pytest.raises(norvale.StateError, match="not a norvale non-volatile memory file"):
        norvale.Board(IMAGE, nvm=nvm)
    assert nvm.read_text() == text


def test_a_directory_is_refused(tmp_path):
    with pytest.raises(norvale.StateError, match="a directory"):
        norvale.Board(IMAGE, nvm=tmp_path)
