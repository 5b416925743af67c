"""The live monitor: a web page that shows a running scan as it arrives.

    python3 -m qx40link monitor [--http-port 8040] [--host 127.0.0.1] [--port N] [scan setup]

server.py serves the page (page/) and its event stream, acquisition.py is
the one thread that calls the driver, hub.py hands each block to every open
page without letting a slow one hold the scan up, controls.py turns the
page's form into the scan options of qx40link.options.
"""
