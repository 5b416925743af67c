"""qx40link: the QX40 data-acquisition module from Python.

A thin layer over the driver library (libQX40LINK.so, or QX40LINK.dll on
32-bit Windows) through ctypes:

    import qx40link
    dev = qx40link.Device(port=0)        # COM1
    dev.gain = 8
    dev.sign_on()
    print(dev.conversion(), "V", dev.digital_in())
    with dev.scan(seconds=10) as scan:
        for block in scan:               # lists of tuples, or numpy arrays
            print(len(block), "scans")

Every failing call raises QX40Error, whose `export` names the export that
returned 0. The raw exports, typed from one table, are on Device.library.
`python3 -m qx40link --help` plots scan logs and records scans.
"""

from ._exports import DECORATED, EXPORTS, exported_name
from ._library import Library, shared_library
from .blocks import join_blocks, load_npz, read_csv
from .device import (LOG_FILE, LOG_LIMIT_FILE_SIZE, LOG_MEMORY, LOG_STOP_WHEN_FULL, Device, NotExported,
                     QX40Error, SignOnError)
from .options import apply_options, channel_labels, check_options, parse_channels
from .scan import Scan, ScanFault, ScanLogError, ScanOverflow, ScanOverflowWarning
from .scanlog import ScanLog, parse_scan_log, read_scan_log

__version__ = "1.25.2005"

__all__ = ["DECORATED", "EXPORTS", "exported_name", "Library", "shared_library", "Device", "Scan",
           "QX40Error", "NotExported", "SignOnError", "ScanFault", "ScanLogError", "ScanOverflow",
           "ScanOverflowWarning", "LOG_FILE", "LOG_MEMORY", "LOG_STOP_WHEN_FULL", "LOG_LIMIT_FILE_SIZE",
           "ScanLog", "parse_scan_log", "read_scan_log", "join_blocks", "load_npz", "read_csv",
           "apply_options", "check_options", "parse_channels", "channel_labels"]
