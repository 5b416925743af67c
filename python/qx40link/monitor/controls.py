"""The page's form: its fields as the scan options of qx40link.options,
which check them before anything reaches the driver, so that a bad value
leaves the setup as it was and the page can say which field is wrong."""

from .. import options

# The form's fields, by the scan options' names, with the values a page
# starts with (the built-in setup's).
DEFAULTS = {"channels": "0-0", "scan_type": "1", "conversion_rate": "60", "interval": "", "scan_rate": "",
            "gain": "1", "polarity": "bipolar", "filter": "2", "average": "1", "seconds": "", "log_file": True}
# Fields a scan needs: empty, they would leave the driver with whatever
# the previous scan had.
_REQUIRED = ("channels", "scan_type", "conversion_rate", "gain", "polarity", "filter", "average")
# Fields that may be empty: no interval or scan rate is the shortest.
_PACE = ("interval", "scan_rate")
# What a one-shot reading takes from the form: the converter's settings.
CONVERTER = ("conversion_rate", "gain", "polarity", "filter", "average")


def _field(form, name):
    return str(form.get(name, DEFAULTS[name])).strip()


def _required(form, names):
    given = {}
    for name in names:
        value = _field(form, name)
        if not value:
            example = "such as 0-0 or 0-0,0-1" if name == "channels" else "such as %s" % DEFAULTS[name]
            raise ValueError("%s is empty: give a value, %s" % (name, example))
        given[name] = value
    return given


def parse_setup(form):
    """{"options": checked scan options, "log_file": bool, "columns": the
    column labels the scan will have} from the form's fields (texts, or
    the values of a JSON body; a field left out has its default). No
    interval and no scan rate is the shortest interval, no run length is
    unlimited; any other empty field is refused. ValueError names the
    first bad field."""
    given = _required(form, _REQUIRED)
    given.update((name, _field(form, name)) for name in _PACE if _field(form, name))
    given["seconds"] = _field(form, "seconds") or None
    if options.check_scan_type(given["scan_type"]) == 0:
        # A single-channel scan reads the one input the channels field names.
        given["channel"] = given.pop("channels")
    checked = options.check_options(given)
    if "channel" in checked:
        columns = [options.label(checked["channel"])]
    else:
        columns = options.channel_labels(checked["channels"])
        if checked.get("scan_type") == 2:
            columns = ["fullscale 1", "fullscale 2"] + columns
    return {"options": given, "log_file": form.get("log_file", True) in (True, "1", "on", "true"),
            "columns": columns}


def parse_reading(form, body):
    """((main, sub), converter options) of a one-shot reading: the input
    the body names and the form's converter settings."""
    channel = options.check_channel(str(body.get("channel", "")).strip())
    given = _required(form, CONVERTER)
    return channel, options.check_options(given)


def form_of(device):
    """The form's fields for the driver's current setup (after a
    configuration file); reading the channels signs on."""
    scan_type = device.scan_type if device.scan_type in (0, 1, 2) else 1
    return dict(DEFAULTS, conversion_rate="%g" % device.rate, gain=str(device.gain), average=str(device.average),
                polarity="bipolar" if device.bipolar else "unipolar", filter=str(device.filter),
                scan_type=str(scan_type), channels=",".join(options.channel_labels(device.channel_codes)))


def parse_digital_out(form):
    return options.check_byte("value", str(form.get("value", "")).strip())
