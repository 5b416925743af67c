"""The page's form: its fields as the scan options of qx40link.options,
which check them before anything reaches the driver, so that a bad value
leaves the setup as it was and the page can say which field is wrong."""

from .. import options

# The form's fields, by the scan options' names, with the values a page
# starts with (the built-in setup's).
DEFAULTS = {"channels": "0-0", "scan_type": "1", "conversion_rate": "60", "interval": "", "gain": "1",
            "polarity": "bipolar", "filter": "2", "average": "1", "seconds": "", "log_file": True}
_OPTIONAL = ("channels", "scan_type", "conversion_rate", "interval", "gain", "polarity", "filter", "average")


def parse_setup(form):
    """{"options": checked scan options, "log_file": bool, "columns": the
    column labels the scan will have} from the form's fields (texts, or
    the values of a JSON body). An empty field is left to the setup: no
    interval is the shortest, no run length is unlimited. ValueError names
    the first bad field."""
    given = {name: str(form[name]).strip() for name in _OPTIONAL if str(form.get(name, "")).strip()}
    given["seconds"] = str(form.get("seconds", "")).strip() or None
    if options.check_scan_type(given.get("scan_type", 1)) == 0 and "channels" in given:
        # A single-channel scan reads the one input the channels field names.
        given["channel"] = given.pop("channels")
    checked = options.check_options(given)
    if "channel" in checked:
        columns = [options.label(checked["channel"])]
    else:
        columns = options.channel_labels(checked.get("channels", options.single_channel_codes((0, 0))))
        if checked.get("scan_type") == 2:
            columns = ["fullscale 1", "fullscale 2"] + columns
    return {"options": given, "log_file": form.get("log_file", True) in (True, "1", "on", "true"),
            "columns": columns}


def form_of(device):
    """The form's fields for the driver's current setup (after a
    configuration file); reading the channels signs on."""
    scan_type = device.scan_type if device.scan_type in (0, 1, 2) else 1
    return dict(DEFAULTS, conversion_rate="%g" % device.rate, gain=str(device.gain), average=str(device.average),
                polarity="bipolar" if device.bipolar else "unipolar", filter=str(device.filter),
                scan_type=str(scan_type), channels=",".join(options.channel_labels(device.channel_codes)))


def parse_digital_out(form):
    return options.check_byte("value", str(form.get("value", "")).strip())
