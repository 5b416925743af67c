"""The errors of the library's exports."""


class QX40Error(Exception):
    """An export returned 0 (failure). `export` is its name."""

    def __init__(self, export, detail=""):
        self.export = export
        super().__init__("%s failed%s" % (export, ": " + detail if detail else ""))


class NotExported(QX40Error):
    """The loaded library has no such export (an older build)."""

    def __init__(self, export, path):
        super().__init__(export, "%s does not export it" % path)
