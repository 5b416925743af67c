"""From one module to a lab: scans recorded to HDF5, streamed through an
MQTT broker, several modules under one supervisor, and a recorder that
writes every module's scans from the broker.

    from qx40link import Device
    from qx40link.lab import Recording

    with Recording(Device().scan(seconds=60, channels="0-0,0-1"), hdf5="run.h5",
                   broker="mqtt://lab-pc", name="bench-1") as scan:
        for block in scan:       # each block is in the file and on its way to the broker
            ...

The parts (hdf5, broker, recorder, supervisor) import h5py and paho-mqtt
only when they are used; without them everything else works, and using
them says what to install.
"""

import importlib

# Debian's packages for what the lab needs beyond Python.
_DEBIAN = {"h5py": "python3-h5py", "paho.mqtt.client": "python3-paho-mqtt"}


class MissingPackage(ImportError):
    """An optional package the lab needs is not installed."""


def require(module, what):
    """The imported `module`, or MissingPackage saying what to install."""
    try:
        return importlib.import_module(module)
    except ImportError:
        raise MissingPackage("%s needs the Python package %s; on Debian: sudo apt install %s"
                             % (what, module.split(".")[0], _DEBIAN[module])) from None


from .recording import Recording  # noqa: E402

__all__ = ["MissingPackage", "Recording", "require"]
