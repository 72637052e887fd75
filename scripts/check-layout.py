#!/usr/bin/env python3
"""Checks the layout table of the documentation against the build.

    scripts/check-layout.py LAYOUT_LINKS SOURCE_DIR

LAYOUT_LINKS is the build's layout-links.txt: a line per library, its
target, its folder and the libraries it links. The table lies between the
"layout table" markers of CONTRIBUTING.md (or README.md), a row per
folder whose last column names, in backticks, the folders it uses.

Three things must hold, and each fault is named:
- every library folder has a row, and every row's folder a library (the
  public header's folder aside, which builds none);
- a row's "uses" are exactly the folders of the libraries it links;
- every quoted include in a folder's files names its own folder or one
  that it uses, directly or through what those use.
Exit 0 when all hold, 1 otherwise.
"""
import os
import re
import sys

HEADER_ONLY = {"include/pbxdrv"}


def read_links(path):
    """{folder: set of linked folders}, only the project's own libraries."""
    rows = []
    with open(path, encoding="utf-8") as links:
        for line in links:
            parts = line.split()
            if len(parts) >= 2:
                rows.append((parts[0], parts[1], parts[2].split(";") if len(parts) > 2 else []))
    folder_of = {target: folder for target, folder, _ in rows}
    return {folder: {folder_of[linked] for linked in linked_targets if linked in folder_of}
            for _, folder, linked_targets in rows}


def read_table(source_dir):
    for name in ("CONTRIBUTING.md", "README.md"):
        path = os.path.join(source_dir, name)
        if not os.path.exists(path):
            continue
        text = open(path, encoding="utf-8").read()
        match = re.search(r"<!-- layout table[^>]*-->(.*?)<!-- end of layout table -->", text, re.S)
        if match is None:
            continue
        table = {}
        for line in match.group(1).splitlines():
            cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
            if len(cells) < 3 or not cells[0].startswith("`"):
                continue
            folder = cells[0].strip("`").rstrip("/")
            table[folder] = {used.rstrip("/") for used in re.findall(r"`([^`]+)`", cells[-1])}
        return name, table
    return None, {}


def includes_of(source_dir, folder):
    """(file, included path) for every quoted include in the folder's own files."""
    directory = os.path.join(source_dir, folder)
    for name in sorted(os.listdir(directory)):
        path = os.path.join(directory, name)
        if not os.path.isfile(path) or not name.endswith((".h", ".c", ".cpp")):
            continue
        for line in open(path, encoding="utf-8", errors="replace"):
            match = re.match(r'\s*#\s*include\s+"([^"]+)"', line)
            if match:
                yield os.path.join(folder, name), match.group(1)


def folder_of_include(included, folders):
    """The longest known folder the included path lies in, or None."""
    best = None
    for folder in folders:
        if included.startswith(folder + "/") and (best is None or len(folder) > len(best)):
            best = folder
    return best


def closure(folder, uses):
    seen, todo = set(), [folder]
    while todo:
        for used in uses.get(todo.pop(), set()):
            if used not in seen:
                seen.add(used)
                todo.append(used)
    return seen


def main():
    if len(sys.argv) != 3:
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    links = read_links(sys.argv[1])
    source_dir = sys.argv[2]
    document, table = read_table(source_dir)
    faults = []
    if document is None:
        faults.append("no layout table between the markers in CONTRIBUTING.md or README.md")
    for folder in sorted(set(links) - set(table)):
        faults.append(f"{folder}/ builds a library but has no row in {document}'s layout table")
    for folder in sorted(set(table) - set(links) - HEADER_ONLY):
        faults.append(f"{document}'s layout table has a row for {folder}/, which builds no library")
    for folder in sorted(set(links) & set(table)):
        for used in sorted(table[folder] - links[folder]):
            faults.append(f"{folder}/: the table says it uses {used}/, but it does not link it")
        for used in sorted(links[folder] - table[folder]):
            faults.append(f"{folder}/: it links {used}/, which the table does not name")
    known = set(links) | HEADER_ONLY
    for folder in sorted(links):
        allowed = closure(folder, links) | {folder}
        for path, included in includes_of(source_dir, folder):
            owner = folder_of_include(included, known)
            if owner is not None and owner not in allowed:
                faults.append(f"{path} includes {included}, but {folder}/ does not use {owner}/")
    for fault in faults:
        print(f"layout: {fault}")
    if not faults:
        print(f"layout: {len(links)} libraries as {document}'s table says")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
