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
    ("bipolar", "unipolar", False),
    ("filter", 1, 1),
    ("rate", 1027.0, 1027.0),
    ("rate", 100.1, ctypes.c_float(100.1).value),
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


# (property, value outside its export's range, words of the message)
REFUSED = [
    ("gain", 3, "gain must be one of 1, 2, 4"),
    ("gain", 264, "not 264"),  # its low byte would be gain 8
    ("average", 0, "average must be one of 1, 2"),
    ("average", 65536, "not 65536"),
    ("port", 256, "port must be 0..255"),
    ("filter", 3, "filter must be one of 0, 1, 2"),
    ("rate", 0.1, "conversion_rate must be 9.55..1027 Hz"),
    ("scan_type", 3, "scan_type must be"),
    ("bipolar", 7, "polarity must be"),
    ("single_channel_code", -1, "single_channel_code must be 0..255"),
]


@pytest.mark.parametrize("name,value,words", REFUSED)
def test_a_value_outside_the_range_is_a_value_error_and_changes_nothing(device, name, value, words):
    before = getattr(device, name)
    with pytest.raises(ValueError, match=words):
        setattr(device, name, value)
    assert getattr(device, name) == before


def test_a_value_the_export_refuses_raises_with_its_name(device):
    # Past the module's checks, the export's own refusal still names it.
    with pytest.raises(qx40link.QX40Error) as raised:
        device._call("EX_SetGain", 3)
    assert raised.value.export == "EX_SetGain" and "EX_SetGain failed" in str(raised.value)


def hold_port(seconds=60):
    """A second process that signs on to COM1 and holds it until its
    standard input closes; returns it once it holds the port."""
    child = subprocess.Popen(
        [sys.executable, "-c", "import sys, qx40link; d = qx40link.Device(); d.sign_on(); print('held', flush=True); "
                               "sys.stdin.readline(); d.close(); print('released', flush=True); sys.stdin.read()"],
        env=dict(os.environ, PYTHONPATH=PYTHON_DIR), stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    assert child.stdout.readline().strip() == "held"
    return child


# (what COM1 is, words of the reason): each prepared in the test's system directory
SIGN_ON_FAILURES = [
    ("missing", "does not exist (no <system directory>/com201 link in"),
    ("dangling", "com1 is a link to"),
    ("not a terminal", "/dev/null is not a serial device"),
    ("no answer", "no answer from the module"),
    ("no system directory", "QX40LINK_DIR is"),
]


@pytest.mark.parametrize("kind,words", SIGN_ON_FAILURES)
def test_a_failed_sign_on_says_where_and_why(device, work, monkeypatch, kind, words):
    system_dir, _ = work
    link = system_dir / "com1"
    if kind == "missing":
        device.port = 200  # no com201 link: /dev/ttyS200
    elif kind == "dangling":
        link.symlink_to(system_dir / "unplugged")
    elif kind == "not a terminal":
        link.symlink_to("/dev/null")
    elif kind == "no answer":
        master, slave = os.openpty()  # a line nobody answers on
        link.symlink_to(os.ttyname(slave))
    else:
        monkeypatch.setenv("QX40LINK_DIR", str(system_dir / "nowhere"))
    with pytest.raises(qx40link.SignOnError) as raised:
        device.sign_on()
    assert raised.value.export == "EX_InitDev"
    assert words in raised.value.reason, raised.value.reason
    assert str(raised.value).startswith("EX_InitDev failed: %s" % raised.value.device)
    if kind == "no answer":
        os.close(master)
        os.close(slave)


def test_a_port_another_program_holds_is_named_busy_with_its_holder(device, start_sim):
    start_sim()
    child = hold_port()
    try:
        with pytest.raises(qx40link.SignOnError) as raised:
            device.sign_on()
        # The simulator keeps the line open too, to read its settings.
        assert "is busy: held by " in raised.value.reason
        assert "python3 (pid %d)" % child.pid in raised.value.reason
    finally:
        child.communicate("", timeout=60)


def test_close_gives_the_port_to_another_process_and_takes_it_back(device, start_sim):
    start_sim("--digin", "0x42")
    child = hold_port()
    child.stdin.write("\n")
    child.stdin.flush()
    assert child.stdout.readline().strip() == "released"
    # The child lives on, without the port.
    assert device.digital_in() == 0x42
    device.set_comment("kept")
    device.close()
    assert device.port == 0 and device.library.texts["EX_AddLogFileComment"] == b"kept"
    child.communicate("", timeout=60)
    other = subprocess.run([sys.executable, "-c", "import qx40link; print(qx40link.Device().digital_in())"],
                           env=dict(os.environ, PYTHONPATH=PYTHON_DIR), capture_output=True, text=True, timeout=60)
    assert other.stdout.split() == ["66"], other.stderr
    # Signs on afresh by itself.
    with qx40link.Device() as again:
        assert again.digital_in() == 0x42


def test_permission_is_named_with_the_group(device, work):
    if os.geteuid() == 0:
        pytest.skip("root may open any device")
    system_dir, _ = work
    target = system_dir / "tty-of-someone-else"
    target.write_text("")
    target.chmod(0o400)
    (system_dir / "com1").symlink_to(target)
    with pytest.raises(qx40link.SignOnError, match="no permission to read and write"):
        device.sign_on()


# (mode of a device owned by the group dialout, words of the advice)
PERMISSIONS = [
    (0o660, "it belongs to the group dialout: sudo usermod -aG dialout"),
    (0o600, "mode 600: its group dialout may not read and write it either"),
    (0o640, "mode 640: its group dialout may not read and write it either"),
]


@pytest.mark.parametrize("mode,words", PERMISSIONS)
def test_the_group_is_advised_only_where_it_has_access(mode, words):
    from qx40link import ports
    hint = ports.permission_hint(0o20000 | mode, "dialout")
    assert words in hint
    assert ("usermod" in hint) == (mode & 0o060 == 0o060)


def test_digital_input_and_output(device, start_sim):
    sim = start_sim("--digin", "0xA5")
    device.sign_on()
    assert device.digital_in() == 0xA5
    device.digital_out(0x3C)
    device.digital_out(0xC3)
    with pytest.raises(ValueError, match="digital output must be 0..255, not 316"):
        device.digital_out(316)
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
    with pytest.raises(ValueError, match="interval %g s is too long for this setup" % (high * 2)):
        device.scan_interval = high * 2
    with pytest.raises(ValueError):
        device.channel_codes = (0x01,) * 7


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


def test_a_second_device_for_another_port_is_refused_while_the_first_holds_its_module(device, start_sim):
    start_sim("--digin", "0x42")
    device.sign_on()
    with pytest.raises(qx40link.LibraryInUse) as raised:
        qx40link.Device(port=5)
    assert "one module per process" in str(raised.value) and "python3 -m qx40link serve" in str(raised.value)
    other = qx40link.Device()
    with pytest.raises(qx40link.LibraryInUse):
        other.port = 5
    with pytest.raises(qx40link.LibraryInUse):
        with other.scan(port=5, log_file=False):
            pass
    # The first still talks to its own module; the same port is the same module.
    assert device.port == 0 and device.digital_in() == 0x42
    same = qx40link.Device(port=0)
    assert same.digital_in() == 0x42
    del same
    with pytest.raises(qx40link.LibraryInUse):
        qx40link.Device(port=5)
    device.close()
    assert qx40link.Device(port=5).port == 5
