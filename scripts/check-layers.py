#!/usr/bin/env python3
"""Fails when driver/ runs against its layering:
platform <- core <- {timing, diagnostics} <- link <- acquisition <- api.
A folder may use its own code and that of the folders below it; timing and
diagnostics do not use each other.

    check-layers.py SOURCE_DIR [--nm NM --objects OBJECT...]

The includes under SOURCE_DIR are checked; with --objects, so are the
object files: none of a lower folder may use (as an undefined symbol) a
symbol that an object of a higher folder defines. That catches what no
include shows, such as a declaration written by hand. An object's folder
is the nearest of its directories named like a layer."""
import argparse, os, re, subprocess, sys

rank = {'platform': 0, 'core': 1, 'timing': 2, 'diagnostics': 2, 'link': 3, 'acquisition': 4, 'api': 5}
# The loader's way in: platform's attach hook calls the export that
# attaches and detaches the process.
loader_entry = ('platform', 'DllEntryPoint')


def against_layering(user, owner):
    return owner != user and rank[owner] >= rank[user]


def check_includes(top):
    bad = 0
    for root, _, files in os.walk(top):
        for f in files:
            if not f.endswith(('.cpp', '.h')): continue
            p = os.path.join(root, f)
            layer = os.path.relpath(p, top).split(os.sep)[0]
            if layer not in rank: continue
            for n, line in enumerate(open(p), 1):
                m = re.match(r'\s*#\s*include\s+"([a-z_]+)/', line)
                if m and m.group(1) in rank and against_layering(layer, m.group(1)):
                    print(f'{p}:{n}: {layer} includes {m.group(1)}')
                    bad += 1
    return bad


def layer_of(path):
    for part in reversed(os.path.dirname(os.path.abspath(path)).split(os.sep)):
        if part in rank: return part
    return None


def symbols(nm, path):
    """(defined, used): the object's strong global definitions and its
    undefined symbols. Weak and unique symbols (inline functions, template
    instances) may be defined in any object and are left out."""
    listing = subprocess.run([nm, '-P', path], check=True, capture_output=True, text=True).stdout
    defined, used = set(), set()
    for line in listing.splitlines():
        fields = line.split()
        if len(fields) < 2: continue
        name, kind = fields[0], fields[1]
        if kind == 'U': used.add(name)
        elif kind in 'TDBRCGS': defined.add(name)
    return defined, used


def undecorated(name):
    # A 32-bit stdcall name: _Name@bytes.
    return re.sub(r'^_(\w+)@\d+$', r'\1', name)


def check_objects(nm, objects):
    owners, uses = {}, []
    for path in objects:
        layer = layer_of(path)
        if layer is None: continue
        defined, used = symbols(nm, path)
        for name in defined: owners.setdefault(name, []).append((layer, path))
        uses += [(path, layer, name) for name in used]
    bad = 0
    for path, layer, name in sorted(uses):
        if (layer, undecorated(name)) == loader_entry: continue
        for owner, where in owners.get(name, []):
            if against_layering(layer, owner):
                print(f'{path}: {layer} uses {name}, defined by {owner} ({os.path.basename(where)})')
                bad += 1
    return bad


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('top', nargs='?', default='driver')
    parser.add_argument('--nm', default='nm')
    # CMake hands a target's objects as one ;-separated list.
    parser.add_argument('--objects', nargs='*', default=[])
    args = parser.parse_args()
    objects = [o for arg in args.objects for o in arg.split(';') if o]
    if args.objects and not objects:
        print('no object files given')
        return 1
    bad = check_includes(args.top) + check_objects(args.nm, objects)
    return 1 if bad else 0


sys.exit(main())
