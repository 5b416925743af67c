"""The Device object: its setup properties, errors and the module's I/O."""

import ctypes
import os
import subprocess
import sys

import pytest

import qx40link
from conftest import PYTHON_DIR

# (property, value set, value read back)
ROUND_TRIPS = [
    ("gain", 128, 128),
    ("gain", 2, 2),
    ("average", 32768, 32768),
    ("bipolar", False, False),
    ("bipolar", 7, True),
    ("filter", 1, 1),
    ("rate", 1234.5, 1234.5),
    ("rate", 0.1, ctypes.c_float(0.1).value),
    ("scan_type", 2, 2),
    ("port", 3, 3),
    ("single_channel_code", 0x23, 0x23),
]


@pytest.mark.parametrize("name,value,expected", ROUND_TRIPS)
def test_setup_properties_read_back(device, name, value, expected):
    setattr(device, name, value)
    assert getattr(device, name) == expected


def test_a_fresh_setup_is_the_built_in_one(device):
    assert (device.gain, device.average, device.bipolar, device.filter, device.rate, device.scan_type,
            device.port) == (1, 1, True, 2, 60.0, 1, 0)


# (property, refused value, export that refuses it)
REFUSED = [
    ("gain", 3, "EX_SetGain"),
    ("gain", 0, "EX_SetGain"),
    ("average", 3, "EX_SetRemoteAverage"),
    ("average", 0, "EX_SetRemoteAverage"),
]


@pytest.mark.parametrize("name,value,export", REFUSED)
def test_a_refused_value_raises_with_the_export_name(device, name, value, export):
    before = getattr(device, name)
    with pytest.raises(qx40link.QX40Error) as raised:
        setattr(device, name, value)
    assert raised.value.export == export
    assert export in str(raised.value)
    assert getattr(device, name) == before


def test_sign_on_without_a_module_raises(device, work):
    system_dir, _ = work
    os.symlink(str(system_dir / "nothing-here"), str(system_dir / "com1"))
    with pytest.raises(qx40link.QX40Error) as raised:
        device.sign_on()
    assert raised.value.export == "EX_InitDev"


def test_digital_input_and_output(device, start_sim):
    sim = start_sim("--digin", "0xA5")
    device.sign_on()
    assert device.digital_in() == 0xA5
    device.digital_out(0x3C)
    device.digital_out(0xC3)
    lines = sim.transcript_lines("digital output", 2)
    assert [line.split()[-1] for line in lines] == ["0x3C", "0xC3"]


# (main channel, sub-channel, volts the simulator applies there)
CHANNELS = [(0, 0, 1.25), (1, 3, -2.0), (5, 15, 3.5), (2, 7, 0.0)]


def test_conversion_of_each_polled_channel(device, start_sim):
    start_sim(*[arg for m, s, v in CHANNELS for arg in ("--signal", "%d.%d=const:%g" % (m, s, v))])
    for main, sub, volts in CHANNELS:
        device.polled_channel = (main, sub)
        assert device.polled_channel == (main, sub)
        # 24-bit words over 10 V: a count is 0.6 uV.
        assert device.conversion() == pytest.approx(volts, abs=2e-6), (main, sub)


def test_channel_codes_and_scan_interval(device, start_sim):
    start_sim()
    device.channel_codes = (0x01, 0x23, 16, 16, 16, 0xFF)
    assert device.channel_codes == (0x01, 0x23, 16, 16, 16, 0xFF)
    assert device.num_channels == 2 + 2 + 1
    low, high = device.scan_interval_limits
    assert 0 < low < high
    # A value within the limits is taken, and the next scan runs at it
    # (to one period of the module's clock).
    device.scan_interval = (low + high) / 2
    assert device.scan_interval == pytest.approx((low + high) / 2, abs=1e-3)
    device.use_longest_interval()
    device.use_shortest_interval()
    assert device.scan_interval == pytest.approx(low, abs=1e-3)
    with pytest.raises(qx40link.QX40Error) as raised:
        device.scan_interval = high * 2
    assert raised.value.export == "EX_SetToUserScanInterval"
    with pytest.raises(ValueError):
        device.channel_codes = (0x01,)


def test_log_options(device):
    device.log_options = (qx40link.LOG_FILE | qx40link.LOG_LIMIT_FILE_SIZE, 1000)
    assert device.log_options == (qx40link.LOG_FILE | qx40link.LOG_LIMIT_FILE_SIZE, 1000)
    # Without file logging the size limit stays as it was.
    device.log_options = qx40link.LOG_MEMORY | qx40link.LOG_STOP_WHEN_FULL
    assert device.log_options == (qx40link.LOG_MEMORY | qx40link.LOG_STOP_WHEN_FULL | qx40link.LOG_LIMIT_FILE_SIZE,
                                  1000)
    device.log_options = qx40link.LOG_FILE
    assert device.log_options == (qx40link.LOG_FILE, 0)


def test_texts_longer_than_the_driver_keeps_are_refused(device):
    device.set_experiment_name("x" * 511)
    with pytest.raises(qx40link.QX40Error) as raised:
        device.set_comment("y" * 512)
    assert raised.value.export == "EX_AddLogFileComment"


SEVEN = ["EX_SetDevToDefaultSetup", "EX_SetDevToIniSetup", "EX_WriteCurrentConfigToIniFile", "EX_Standby",
         "EX_Sleep", "EX_ShowDevSetupInfo_MsgBox", "EX_ShowDevSetupInfo_WriteToFile"]


def test_default_setup_and_the_configuration_file(device, work, require_exports):
    require_exports("EX_SetDevToDefaultSetup", "EX_SetDevToIniSetup", "EX_WriteCurrentConfigToIniFile")
    system_dir, _ = work
    device.gain = 8
    device.default_setup()
    assert device.gain == 1
    # No file: the built-in setup, and a failure.
    with pytest.raises(qx40link.QX40Error) as raised:
        device.load_config()
    assert raised.value.export == "EX_SetDevToIniSetup"
    (system_dir / "qx40link.ini").write_text("[MAIN]\ngain=16\nRate=100\nfilter=1\n")
    device.load_config()
    assert (device.gain, device.rate, device.filter) == (16, 100.0, 1)
    device.default_setup()
    assert (device.gain, device.rate) == (1, 60.0)
    # The writer is off unless the process asks for it at load.
    with pytest.raises(qx40link.QX40Error) as raised:
        device.write_config()
    assert raised.value.export == "EX_WriteCurrentConfigToIniFile"
    child = subprocess.run(
        [sys.executable, "-c", "import qx40link; d = qx40link.Device(); d.gain = 32; d.rate = 250; d.write_config(); "
                               "d.default_setup(); d.load_config(); print(d.gain, d.rate)"],
        env=dict(os.environ, PYTHONPATH=PYTHON_DIR, QX40LINK_INI_WRITE="1"), capture_output=True, text=True,
        timeout=60)
    assert child.returncode == 0, child.stderr
    assert child.stdout.split() == ["32", "250.0"]
    device.load_config()
    assert (device.gain, device.rate) == (32, 250.0)


def test_standby_and_sleep(device, start_sim, require_exports):
    require_exports("EX_Standby", "EX_Sleep")
    sim = start_sim("--digin", "0x5A")
    device.sign_on()
    wake_ups = len(sim.transcript_lines("phase wake-answered", 1))
    device.standby(True)
    # The mode registers go out with the standby bit (bit 0 of the high byte).
    [frame] = sim.transcript_lines("mode registers hi, mid", 1)
    assert int(frame.split()[2]) & 1 == 1, frame
    device.sleep(True)
    assert sim.transcript_lines("phase asleep", 1)
    # Both leave the driver signed off: the next call signs on, waking the module.
    assert device.digital_in() == 0x5A
    assert len(sim.transcript_lines("phase wake-answered", wake_ups + 1)) == wake_ups + 1


def test_setup_report_to_file_and_message_box(device, work, require_exports):
    require_exports("EX_ShowDevSetupInfo_WriteToFile", "EX_ShowDevSetupInfo_MsgBox")
    system_dir, cwd = work
    device.gain = 32
    report = device.write_setup_report()
    assert report.startswith("This log file created:  ")
    assert "\ngain: 32\n" in report and "\nfilter: 2  (400Hz.)\n" in report
    # Without a terminal the message box goes to standard error and
    # returns at once: a process of its own, in a session of its own.
    child = subprocess.run(
        [sys.executable, "-c", "import qx40link; d = qx40link.Device(); d.gain = 4; d.show_setup()"],
        env=dict(os.environ, PYTHONPATH=PYTHON_DIR), capture_output=True, text=True, timeout=60,
        start_new_session=True, stdin=subprocess.DEVNULL)
    assert child.returncode == 0, child.stderr
    assert "in DLL" in child.stderr and "\ngain: 4\n" in child.stderr
