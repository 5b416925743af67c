"""A scan with its recorders: an HDF5 file and a broker publisher, fed
with every block the scan gives."""

from ..scan import Scan, ScanFault, ScanOverflow
from .status import describe_scan, end_of, scan_counters


class Recording:
    """Wraps a Scan (not yet entered) and behaves as it does (`with`,
    iteration, read(), its attributes), while every block goes to the HDF5
    file `hdf5` (a path) and to the broker `broker` (a URL, or a
    broker.Broker) under the module's `name`.

    Entering connects to the broker and says "signing on" there before the
    scan signs on; the file is made once the scan runs, when its labels
    and interval are known. Leaving ends the scan and then writes the end
    cause and counters to the file and the last state to the broker.
    `publisher_options` go to broker.Publisher (buffer_scans, topic_prefix,
    ...); `say` is called with lines for the user."""

    def __init__(self, scan, hdf5=None, broker=None, name="", say=None, **publisher_options):
        self.scan = scan
        self.name = name
        self.description = None
        self.hdf5_path = hdf5
        self.writer = None
        self.publisher = None
        self._say = say or (lambda line: None)
        if broker is not None:
            from .broker import Publisher
            self.publisher = Publisher(broker, name, say=self._say, **publisher_options)
        if hdf5 is not None:
            from .hdf5 import _h5py
            _h5py()  # missing before anything starts, not after the sign-on

    def __getattr__(self, attribute):
        return getattr(self.scan, attribute)

    def __enter__(self):
        if self.publisher:
            self.publisher.begin()
        try:
            self.scan.__enter__()
        except BaseException as e:
            if self.publisher:
                self.publisher.end({}, *end_of(self.scan, e))  # no scan of its own to count
            raise
        try:
            self.description = describe_scan(self.scan, self.name)
            if self.hdf5_path is not None:
                from .hdf5 import Hdf5Writer
                self.writer = Hdf5Writer(self.hdf5_path, self.description)
            if self.publisher:
                self.publisher.started(self.description)
        except BaseException as e:
            self._leave(e)
            raise
        return self

    def __exit__(self, kind, value, traceback):
        return self._leave(value)

    def _leave(self, error):
        try:
            return self.scan.__exit__(type(error) if error else None, error, None)
        finally:
            if self.description is not None:
                self._record_last_scans()
            self._finish(error)

    def _record_last_scans(self):
        """The scans the ring still holds once the scan has ended (stored
        after the last take-out), read until the ring is empty."""
        while True:
            try:
                block = self.read()
            except ScanOverflow:
                continue  # counted in the driver's counters; the scans taken stay for the next read
            except ScanFault:
                return  # raised once the ring is empty; the end cause says it
            if block is None or not len(block):
                return

    def _finish(self, error):
        counters = scan_counters(self.scan)
        code, cause = end_of(self.scan, error)
        if self.writer:
            self.writer.set_status(counters, code, cause)
            self.writer.close()
        if self.publisher:
            self.publisher.end(counters, code, cause)

    def read(self, min_scans=0, timeout=None):
        block = self.scan.read(min_scans, timeout)
        if block is not None and len(block):
            self._record(block)
        return block

    __iter__ = Scan.__iter__  # through read() above

    def _record(self, block):
        counters = scan_counters(self.scan)
        if self.writer:
            self.writer.append(block.first, block, counters)
        if self.publisher:
            self.publisher.publish(block.first, block, counters)
