#!/usr/bin/env python3
"""Checks every quoted include of product code against the layer graph.

Usage: check-includes.py <layer graph file> <source root>

The graph file holds one line per layer, "layer:dir,dir,...:dep,dep,...". A file belongs to the
layer that lists its folder (subfolders are their own); it may include files of its own layer and
of the layers it depends on, directly or through them. Includes of folders no layer lists (tests,
tools, generated files) are not checked. Exits 1 and names each offending line when one breaks
the graph.
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def read_graph(path):
    folder_layer, deps = {}, {}
    with open(path) as graph:
        for line in graph:
            line = line.strip()
            if not line:
                continue
            layer, dirs, layer_deps = (line.split(":") + ["", ""])[:3]
            for folder in filter(None, dirs.split(",")):
                folder_layer[folder] = layer
            deps[layer] = set(filter(None, layer_deps.split(",")))
    return folder_layer, deps


def closure(deps):
    reach = {}
    for layer in deps:
        seen, todo = set(), list(deps[layer])
        while todo:
            d = todo.pop()
            if d not in seen:
                seen.add(d)
                todo.extend(deps.get(d, ()))
        reach[layer] = seen | {layer}
    return reach


def main(argv):
    if len(argv) != 3:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    folder_layer, deps = read_graph(argv[1])
    reach = closure(deps)
    root = argv[2]
    faults, checked = [], 0
    for folder, layer in sorted(folder_layer.items()):
        directory = os.path.join(root, folder)
        if not os.path.isdir(directory):
            continue
        for name in sorted(os.listdir(directory)):
            if not name.endswith((".h", ".hpp", ".cpp", ".cc")):
                continue
            path = os.path.join(directory, name)
            with open(path, errors="replace") as source:
                for number, text in enumerate(source, 1):
                    match = INCLUDE.match(text)
                    if not match:
                        continue
                    target = os.path.dirname(match.group(1))
                    target_layer = folder_layer.get(target)
                    if target_layer is None:
                        continue
                    checked += 1
                    if target_layer not in reach[layer]:
                        faults.append("%s/%s:%d: %s (%s) includes %s (%s)" %
                                      (folder, name, number, match.group(1), layer, target, target_layer))
    for fault in faults:
        print(fault)
    print("%d quoted includes checked, %d against the layer graph" % (checked, len(faults)))
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
