"""The live monitor: a web page that shows a running scan as it arrives.

    python3 -m qx40link monitor [--http-port 8040] [--host 127.0.0.1] [--port N] [scan setup]
    python3 -m qx40link monitor --broker URL [--topic-prefix qx40]

server.py serves the page (page/) and its event stream, acquisition.py is
the one thread that calls the driver, hub.py hands each block to every open
page without letting a slow one hold the scan up, controls.py turns the
page's form into the scan options of qx40link.options; broker.py is the
source of the same page for the modules on a broker, watched only.
"""
