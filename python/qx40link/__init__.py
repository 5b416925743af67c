"""qx40link: the QX40 data-acquisition module from Python.

A layer over the driver library (libQX40LINK.so.1, or QX40LINK.dll on
32-bit Windows) through ctypes, for any Python 3; numpy is used when it
imports:

    import qx40link
    with qx40link.Device(port=0) as dev:         # COM1; the port is given back at the end
        dev.sign_on()
        print(dev.conversion(), "V", dev.digital_in())
        with dev.scan(seconds=10, channels="0-0,0-1", gain=8, scan_rate=2) as scan:
            for block in scan:                   # numpy arrays, or lists of tuples
                print(block.times[-1], block.labels, block[-1])

Scan options (qx40link.options) are checked before anything reaches the
driver and given to it before the sign-on. A failing export raises
QX40Error naming it; a failed sign-on SignOnError, saying which device the
port maps to and why; a scan that ends by a fault ScanFault with its cause.
The raw exports, typed from one table, are on Device.library.
`python3 -m qx40link --help` records, plots and converts scans and checks
configuration files.
"""

from ._exports import DECORATED, EXPORTS, exported_name
from ._library import Library, shared_library
from .blocks import join_blocks, load_npz, read_csv
from .device import (LOG_FILE, LOG_LIMIT_FILE_SIZE, LOG_MEMORY, LOG_STOP_WHEN_FULL, Device, LibraryInUse,
                     NotExported, QX40Error, SignOnError)
from .options import Input, apply_options, channel_labels, check_options, parse_channels
from .scan import (EndCause, Scan, ScanFault, ScanLogError, ScanLogWarning, ScanOverflow, ScanOverflowWarning,
                   ScanTimeout, Status)
from .scanlog import ScanLog, parse_scan_log, read_scan_log

from ._version import __version__

__all__ = ["DECORATED", "EXPORTS", "exported_name", "Library", "shared_library", "Device", "Scan",
           "QX40Error", "NotExported", "SignOnError", "LibraryInUse", "ScanFault", "ScanLogError", "ScanOverflow",
           "ScanOverflowWarning", "ScanTimeout", "ScanLogWarning", "EndCause", "Status", "LOG_FILE", "LOG_MEMORY", "LOG_STOP_WHEN_FULL", "LOG_LIMIT_FILE_SIZE",
           "ScanLog", "parse_scan_log", "read_scan_log", "join_blocks", "load_npz", "read_csv",
           "Input", "apply_options", "check_options", "parse_channels", "channel_labels"]
