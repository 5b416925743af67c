"""Which device a port number maps to, and why a sign-on on it failed.

The driver maps port n (COM<n+1>) on Linux to <system directory>/com<n+1>
when that name exists, else to /dev/ttyS<n>; the system directory is
$QX40LINK_DIR, else /etc/qx40link. These functions follow the same rule to
say what a failed sign-on met. They only look: the one attempt to open the
device, to see whether another program holds it, is made after the
driver's own sign-on has failed and closed the port.
"""

import errno
import os
import sys

WINDOWS = sys.platform == "win32"

# What is left when the device looks usable. On Windows the COM port is
# the system's own, and only the sign-on itself tells.
NO_ANSWER = ("the port cannot be opened, or the module does not answer (is it powered and wired? see the "
             "user's guide: troubleshooting)" if WINDOWS else
             "no answer from the module (is it powered and wired? see the user's guide: troubleshooting)")


def port_name(port):
    return "COM%d" % (port + 1)


def system_directory():
    return os.environ.get("QX40LINK_DIR") or "/etc/qx40link"


def port_path(port):
    """The path the driver opens for `port`."""
    link = os.path.join(system_directory(), "com%d" % (port + 1))
    return link if os.path.lexists(link) else "/dev/ttyS%d" % port


def describe(port):
    """"COM1 (/dev/ttyUSB0)": the port and the device it maps to."""
    if WINDOWS:
        return port_name(port)
    path = port_path(port)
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


def why_unusable(port):
    """Why the device of `port` cannot be used, or None when it looks usable
    (then the module did not answer)."""
    if WINDOWS:
        return None
    path = port_path(port)
    target = os.path.realpath(path)
    if os.path.islink(path) and not os.path.exists(path):
        return "%s is a link to %s, which does not exist (unplugged?)" % (path, os.readlink(path))
    if not os.path.exists(target):
        return ("%s does not exist (no <system directory>/com%d link in %s)"
                % (target, port + 1, system_directory()))
    if not os.access(target, os.R_OK | os.W_OK):
        return "no permission to read and write %s%s" % (target, _permission_hint(target))
    found = _probe(target)
    if found == "busy":
        holders = holders_of(target)[:5]
        return "%s is busy: %s" % (target, "held by " + ", ".join(holders) if holders else
                                   "another program holds it (sudo fuser -v %s names it)" % target)
    if found == "not a terminal":
        return "%s is not a serial device" % target
    return None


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


def _probe(path):
    """"busy" when the device refuses a second opener, as the driver's own
    exclusive open makes it do; "not a terminal"; else None."""
    import fcntl
    try:
        fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError as e:
        return "busy" if e.errno == errno.EBUSY else None
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return None if os.isatty(fd) else "not a terminal"
    except OSError:
        return "busy"
    finally:
        os.close(fd)
