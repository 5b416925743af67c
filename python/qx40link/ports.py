"""What stands in the way of a port, in words a user can act on.

The library says which device path a port number maps to and why it cannot
be opened (qx40_get_port_path, qx40_check_port); these functions add what
helps on top of its reason: where a dangling link points, which group gives
access, which programs hold the device.
"""

import os
import sys

WINDOWS = sys.platform == "win32"

# What is left when the port opens: the module did not answer. On Windows
# the COM port is the system's own, and only the sign-on itself tells.
NO_ANSWER = ("the port cannot be opened, or the module does not answer (is it powered and wired? see the "
             "user's guide: troubleshooting)" if WINDOWS else
             "no answer from the module (is it powered and wired? see the user's guide: troubleshooting)")

# qx40_check_port's reasons this module adds to.
NO_DEVICE = "no such device"
BUSY = "in use by another program"
NO_PERMISSION = "permission denied"
NOT_A_TTY = "not a serial port"


def port_name(port):
    return "COM%d" % (port + 1)


def system_directory():
    return os.environ.get("QX40LINK_DIR") or "/etc/qx40link"


def describe(port, path):
    """"COM1 (/dev/ttyUSB0)": the port and the device its path leads to."""
    if WINDOWS or not path:
        return port_name(port)
    target = os.path.realpath(path)
    return "%s (%s)" % (port_name(port), target if target != path else path)


def check_system_directory():
    """None, or why $QX40LINK_DIR cannot serve: a directory that does not
    exist would make every port fall back to /dev/ttyS<n>."""
    if WINDOWS:
        return None
    chosen = os.environ.get("QX40LINK_DIR")
    if chosen and not os.path.isdir(chosen):
        return ("QX40LINK_DIR is %s, which is not a directory: the driver would fall back to /dev/ttyS<n>; "
                "make the directory with its com<n> links, or unset QX40LINK_DIR" % chosen)
    return None


def explain(port, path, reason):
    """The library's `reason` why `path` (of `port`) cannot be opened, with
    what helps."""
    if WINDOWS or not path:
        return reason
    target = os.path.realpath(path)
    if reason == NO_DEVICE and os.path.islink(path) and not os.path.exists(path):
        return "%s is a link to %s, which does not exist (unplugged?)" % (path, os.readlink(path))
    if reason == NO_DEVICE:
        return ("%s does not exist (no <system directory>/com%d link in %s)"
                % (target, port + 1, system_directory()))
    if reason == NOT_A_TTY:
        return "%s is not a serial device" % target
    if reason == NO_PERMISSION:
        return "no permission to read and write %s%s" % (target, _permission_hint(target))
    if reason == BUSY:
        holders = holders_of(target)[:5]
        return "%s is busy: %s" % (target, "held by " + ", ".join(holders) if holders else
                                   "another program holds it (sudo fuser -v %s names it)" % target)
    return "%s: %s" % (target, reason)


def _permission_hint(path):
    import grp
    try:
        st = os.stat(path)
        group = grp.getgrgid(st.st_gid).gr_name
    except (KeyError, OSError):
        return ""
    return permission_hint(st.st_mode, group)


def permission_hint(mode, group):
    """What gives access to a device of `mode` owned by `group`: joining the
    group only where the group may read and write it."""
    if mode & 0o060 == 0o060:
        return " (it belongs to the group %s: sudo usermod -aG %s \"$USER\", then log in again)" % (group, group)
    return (" (mode %03o: its group %s may not read and write it either, so joining the group would not help; a "
            "udev rule with GROUP=\"dialout\", MODE=\"0660\" gives access, see the user's guide: an udev rule "
            "for the link)" % (mode & 0o777, group))


def holders_of(path):
    """"name (pid N)" of each process this user may see that has `path` open."""
    found = []
    try:
        pids = [p for p in os.listdir("/proc") if p.isdigit()]
    except OSError:
        return found
    for pid in pids:
        fd_dir = "/proc/%s/fd" % pid
        try:
            links = [os.readlink(os.path.join(fd_dir, fd)) for fd in os.listdir(fd_dir)]
        except OSError:
            continue
        if path in links:
            try:
                with open("/proc/%s/comm" % pid) as f:
                    name = f.read().strip()
            except OSError:
                name = "?"
            found.append("%s (pid %s)" % (name, pid))
    return found
