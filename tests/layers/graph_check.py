#!/usr/bin/env python3
"""graph_check.py: configures the product tree with CMake's graphviz output and checks that
the libraries form no cycle and that each library links only what its layer may use."""
import re
import shutil
import subprocess
import sys
from pathlib import Path

CORE = {"devio", "osal", "pli"}
# What each library may link directly, among the project's own libraries. A library not named
# here is held to the cycle check only.
ALLOWED = {
    # On the host devio is the simulated player; its flash model shares the write counter with
    # the flash tools' stand-ins (a leaf of the simulator, built once for both).
    "devio": {"sim_flash_writes"},
    "osal": set(),
    "pli": {"devio", "osal"},
    "i2c": CORE,
    "se": CORE,
    "movedata": CORE,
    "perflog": CORE,
    "board": CORE,
    "rpc": CORE,
    "graphics": CORE | {"se", "movedata", "rpc", "graphics_charset", "graphics_charset_shared"},
    "hdmi": CORE | {"i2c", "board", "rpc"},
    "flow": CORE | {"rpc"},
    "rpc_services": CORE | {"rpc", "flow", "hdmi", "board"},
    "videoout": CORE | {"rpc", "flow", "hdmi", "board"},
    "board_demo": CORE | {"rpc", "flow", "hdmi", "board"},
    "disc": CORE,
    "util": CORE | {"disc"},
    "torrentweb_charset": {"graphics_charset_shared"},
    # The simulated player's layers above the models: the peers' flash tools share only the
    # write counter; the application-side stand-ins (sim/app/) link the libraries they stand
    # beside and never the models but through the core.
    "sim_flash_writes": set(),
    "sim_flash_tool": {"sim_flash_writes"},
    "flow_sim": CORE | {"flow", "rpc"},
    "hdmi_player": CORE | {"hdmi", "board", "board_demo", "i2c", "rpc", "flow"},
    "torrentweb_core": {"torrentweb_charset"},
}
# Libraries torrentweb may carry: it shares only the charset decoding with the installer.
TORRENTWEB_ONLY = {"torrentweb_core", "torrentweb_charset", "graphics_charset_shared"}


def read_graph(dot: Path):
    names, kinds, edges = {}, {}, set()
    for line in dot.read_text().splitlines():
        node = re.match(r'\s*"(node\d+)" \[ label = "([^"]+)", shape = (\w+)', line)
        if node:
            names[node.group(1)] = node.group(2)
            kinds[node.group(2)] = node.group(3)
            continue
        edge = re.match(r'\s*"(node\d+)" -> "(node\d+)"', line)
        if edge:
            edges.add((edge.group(1), edge.group(2)))
    # Project targets: libraries and executables the tree builds (not imported ones).
    own = {n for n, k in kinds.items() if k in ("octagon", "hexagon", "egg") and "::" not in n}
    graph = {n: set() for n in own}
    for a, b in edges:
        if names[a] in own and names[b] in own:
            graph[names[a]].add(names[b])
    return graph


def find_cycle(graph):
    state, stack = {}, []

    def visit(n):
        state[n] = 1
        stack.append(n)
        for m in sorted(graph[n]):
            if state.get(m) == 1:
                return stack[stack.index(m):] + [m]
            if m not in state:
                found = visit(m)
                if found:
                    return found
        stack.pop()
        state[n] = 2
        return None

    for n in sorted(graph):
        if n not in state:
            found = visit(n)
            if found:
                return found
    return None


def closure(graph, start):
    seen, todo = set(), [start]
    while todo:
        for m in graph[todo.pop()]:
            if m not in seen:
                seen.add(m)
                todo.append(m)
    return seen


def main():
    source, work = Path(sys.argv[1]), Path(sys.argv[2])
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    subprocess.run(["cmake", "-S", source, "-B", work / "tree", "-DPLAYER_TESTS=OFF",
                    f"--graphviz={work / 'graph.dot'}"], check=True, stdout=subprocess.DEVNULL)
    graph = read_graph(work / "graph.dot")
    errors = []
    cycle = find_cycle(graph)
    if cycle:
        errors.append("cycle: " + " -> ".join(cycle))
    for lib, allowed in ALLOWED.items():
        for dep in sorted(graph.get(lib, set()) - allowed):
            errors.append(f"{lib} links {dep}, which its layer may not use")
    if "torrentweb" in graph:
        for dep in sorted(closure(graph, "torrentweb") - TORRENTWEB_ONLY):
            errors.append(f"torrentweb carries {dep}, a library of the installer")
    for e in errors:
        print(e)
    print(f"{len(graph)} targets, {sum(map(len, graph.values()))} links: "
          + ("ok" if not errors else f"{len(errors)} problem(s)"))
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
