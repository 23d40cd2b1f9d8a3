"""A campaign: the same requirement checked over images x scenarios x fault
plans, one test case each, spread over cores (pytest-xdist's -n) or machines
(its remote workers) with no scheduler of our own. Every case is a
deterministic run in virtual time, so its verdict does not depend on where
or in which order it runs.

    PYTHONPATH=build/python pytest -p pytest_norvale tests/campaign -n auto \\
        --norvale-image build/firmware/norvale.elf --campaign full --junitxml campaign.xml

--campaign small (the default) is 2 scenarios x 3 sensor values x 7 fault
plans = 42 cases a image; full is 2 x 18 x 7 = 252. --campaign-image adds
images (the measurement program built another way, say).
"""
import pytest

# What the bus does wrong in each plan (docs/scenario.md), all within the
# run's first 400 ms.
FAULT_PLANS = {
    "clean": [],
    "nack_identity": [{"type": "nack_address", "transaction": 2}],
    "nack_data": [{"type": "nack_data", "transaction": 30, "byte": 1}],
    "absent_50ms": [{"type": "absent", "from": "150 ms", "until": "200 ms"}],
    "stretch_1ms": [{"type": "stretch", "at": "200 ms", "duration": "1 ms"}],
    "arbitration_lost": [{"type": "arbitration_lost", "transaction": 40}],
    "stuck_sda": [{"type": "stuck_sda", "at": "250 ms"}],
}

# The sensor's altitude (m) and temperature (degrees C), constant or moving.
SMALL = [(0.0, 20.0), (123.5, 23.25), (-250.0, 5.5)]
FULL = [(a, t) for a in (-400.0, -12.5, 0.0, 88.0, 123.5, 250.0, 1000.0, 1500.25, 1677.0)
        for t in (0.5, 23.25)]
SCENARIOS = ("constant", "climb")


def pytest_addoption(parser):
    parser.addoption("--campaign", choices=("small", "full"), default="small", help="campaign size")
    parser.addoption("--campaign-image", action="append", default=[], help="more images for the campaign")


def pytest_generate_tests(metafunc):
    if "case" not in metafunc.fixturenames:
        return
    config = metafunc.config
    images = [config.getoption("norvale_image")] + config.getoption("campaign_image")
    values = FULL if config.getoption("campaign") == "full" else SMALL
    cases, ids = [], []
    for i, image in enumerate(images):
        for scenario in SCENARIOS:
            for altitude, temperature in values:
                for plan in FAULT_PLANS:
                    cases.append((image, scenario, altitude, temperature, plan))
                    ids.append(f"img{i}-{scenario}-{altitude:g}m-{temperature:g}C-{plan}")
    metafunc.parametrize("case", cases, ids=ids)
