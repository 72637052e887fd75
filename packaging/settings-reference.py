#!/usr/bin/env python3
"""The settings reference, written from docs/settings-keys.toml.

    settings-reference.py man SOURCE OUTPUT --version V --date D --docdir DIR
        writes the man page pbxhost.toml(5) as roff
    settings-reference.py check SOURCE DOCUMENT
        exits 1 (showing the difference) when the settings table between
        DOCUMENT's marker comments is not the one SOURCE makes
    settings-reference.py write SOURCE DOCUMENT
        writes that table into DOCUMENT between its marker comments

SOURCE's own comments describe its fields.
"""

import argparse
import difflib
import json
import sys
import tomllib

BEGIN_MARK = "<!-- BEGIN settings table"
END_MARK = "<!-- END settings table"
BEGIN_LINE = (BEGIN_MARK + ": written from docs/settings-keys.toml by "
              "packaging/settings-reference.py write; edit that file, not this table -->")
END_LINE = END_MARK + " -->"

REQUIRED_FIELDS = ("name", "type", "option", "unit", "example", "text")


class SourceError(Exception):
    pass


def load(path):
    with open(path, "rb") as file:
        source = tomllib.load(file)
    keys = source.get("key", [])
    seen = {}
    for index, key in enumerate(keys):
        missing = [field for field in REQUIRED_FIELDS if field not in key]
        if missing:
            raise SourceError(f"{path}: key {index + 1} lacks {', '.join(missing)}")
        name = key["name"]
        if "default" not in key and "default_text" not in key:
            raise SourceError(f"{path}: {name} has neither default nor default_text")
        if name in seen:
            raise SourceError(f"{path}: {name} is listed twice")
        table, dot, _ = name.rpartition(".")
        if dot:
            # A table's keys follow it, so each document shows them under it.
            parent = seen.get(table)
            if parent is None or parent["type"] not in ("table", "list of tables"):
                raise SourceError(f"{path}: {name} comes before its table {table}, or {table} is no table")
            if any(later["name"].rpartition(".")[0] != table for later in keys[keys.index(parent) + 1:index]):
                raise SourceError(f"{path}: {name} is not listed with the other keys of {table}")
        seen[name] = key
    return source.get("manual", {}), keys


def toml_value(value):
    """A value as the settings file would write it."""
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, int):
        return str(value)
    if isinstance(value, str):
        # JSON's escapes are TOML's for a basic string.
        return json.dumps(value, ensure_ascii=False)
    if isinstance(value, list):
        return "[" + ", ".join(toml_value(item) for item in value) + "]"
    if isinstance(value, dict):
        return "{ " + ", ".join(f"{name} = {toml_value(item)}" for name, item in value.items()) + " }"
    raise SourceError(f"no TOML form for {value!r}")


def leaf_name(key):
    return key["name"].rpartition(".")[2]


def example_lines(key):
    """The key's example as lines of a settings file."""
    value = key["example"]
    if key["type"] == "table":
        return [f"[{key['name']}]"] + [f"{name} = {toml_value(item)}" for name, item in value.items()]
    if isinstance(value, list) and value and all(isinstance(item, dict) for item in value):
        return [f"{leaf_name(key)} = ["] + [f"  {toml_value(item)}," for item in value] + ["]"]
    return [f"{leaf_name(key)} = {toml_value(value)}"]


def default_words(key):
    """The default as the documents show it, with `backquotes` for values."""
    if "default_text" in key:
        return key["default_text"]
    return f"`{toml_value(key['default'])}`"


# The table of docs/operating.md.


def cell(text):
    return " ".join(text.split()).replace("|", "\\|")


def markdown_table(keys):
    lines = [
        "| key | command line | default | unit | example | what it does |",
        "|---|---|---|---|---|---|",
    ]
    for key in keys:
        example = "<br>".join(f"`{cell(line.strip())}`" for line in example_lines(key))
        lines.append("| " + " | ".join([
            f"`{key['name']}`",
            cell(key["option"]) or "none",
            cell(default_words(key)),
            key["unit"],
            example,
            cell(key["text"]),
        ]) + " |")
    return lines


def replace_table(document_text, keys, document_name):
    lines = document_text.split("\n")
    begins = [index for index, line in enumerate(lines) if line.startswith(BEGIN_MARK)]
    ends = [index for index, line in enumerate(lines) if line.startswith(END_MARK)]
    if len(begins) != 1 or len(ends) != 1 or ends[0] < begins[0]:
        raise SourceError(f"{document_name} needs one line starting '{BEGIN_MARK}' "
                          f"and, after it, one starting '{END_MARK}'")
    table = [BEGIN_LINE, ""] + markdown_table(keys) + ["", END_LINE]
    return "\n".join(lines[:begins[0]] + table + lines[ends[0] + 1:])


# The man page.


def roff_text(text, bold_code=True):
    """Plain text with `code`, escaped for roff; code in bold with real minus signs."""
    parts = text.replace("\\", "\\e").split("`")
    out = []
    for index, part in enumerate(parts):
        if index % 2 == 1:
            part = part.replace("-", "\\-")
            out.append(f"\\fB\\%{part}\\fR" if bold_code else part)
        else:
            out.append(part)
    return "".join(out)


def roff_line(text):
    """One line of roff text: a leading dot or quote would be a request."""
    return "\\&" + text if text[:1] in (".", "'") else text


def roff_paragraphs(text):
    paragraphs = [" ".join(paragraph.split()) for paragraph in text.strip().split("\n\n")]
    lines = []
    for index, paragraph in enumerate(paragraphs):
        if index > 0:
            lines.append(".PP")
        lines.append(roff_line(roff_text(paragraph)))
    return lines


def roff_example(lines):
    escaped = [roff_line(line.replace("\\", "\\e").replace("-", "\\-")) if line.strip() else ".sp" for line in lines]
    return [".RS", ".nf"] + escaped + [".fi", ".RE"]


def roff_key(key):
    facts = [key["type"]] + ([key["unit"]] if key["unit"] else [])
    details = f"Default: {default_words(key)}."
    if key["option"]:
        details += f" On the command line: {key['option']}."
    lines = [".TP", f"\\fB{roff_text(leaf_name(key), False)}\\fR ({', '.join(facts)})"]
    lines += roff_paragraphs(key["text"])
    lines += [".IP", roff_line(roff_text(details)), ".IP", "Example:"]
    lines += roff_example(example_lines(key))
    return lines


def man_page(manual, keys, version, date, docdir):
    docdir = docdir.rstrip("/")
    lines = [
        '.\\" Written by packaging/settings-reference.py from docs/settings-keys.toml; edit that file.',
        f'.TH PBXHOST.TOML 5 "{date}" "pbxdrv {version}" "File Formats"',
        ".SH NAME",
        f"pbxhost.toml \\- {roff_text(manual['summary'])}",
        ".SH SYNOPSIS",
        "\\fB/etc/pbxhost/\\fINAME\\fB.toml\\fR",
        ".br",
        "\\fBpbxhost\\fR \\fISUBCOMMAND\\fR \\fB\\-\\-config\\fR \\fIFILE\\fR",
        ".SH DESCRIPTION",
    ]
    lines += roff_paragraphs(manual["description"])
    lines.append(".SH KEYS")
    for key in keys:
        if key["type"] in ("table", "list of tables"):
            lines += [f'.SS "The [{key["name"]}] table"'] + roff_paragraphs(key["text"])
            lines += [".PP", roff_text(f"Default: {default_words(key)}. Example:")]
            lines += roff_example(example_lines(key))
            lines += [".PP", "Its keys:"]
        else:
            lines += roff_key(key)
    lines += [".SH EXAMPLES"] + roff_example(manual["example"].strip().split("\n"))
    lines += [
        ".SH FILES",
        ".TP",
        "\\fB/etc/pbxhost/\\fINAME\\fB.toml\\fR",
        "The settings of the services \\fB\\%pbxhost\\-record@\\fINAME\\fR and "
        "\\fB\\%pbxhost\\-command@\\fINAME\\fR; with login texts, mode 0600 and owned by the user "
        "\\fBpbxhost\\fR.",
        ".TP",
        f"\\fB{roff_text(docdir, False)}/examples/pbxhost.toml\\fR",
        "A sample settings file to copy to \\fB/etc/pbxhost/\\fINAME\\fB.toml\\fR, each key it shows explained.",
        ".TP",
        f"\\fB{roff_text(docdir, False)}/operating.md.gz\\fR",
        "Operating pbxhost: installing, the services, connecting an exchange, the settings, "
        "the listings, the trace files, the tariff and troubleshooting.",
        ".SH SEE ALSO",
        "\\fBpbxhost\\fR(1), \\fBpbxsim\\fR(1), \\fBsystemctl\\fR(1), \\fBjournalctl\\fR(1)",
    ]
    return "\n".join(lines) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    actions = parser.add_subparsers(dest="action", required=True)
    man = actions.add_parser("man")
    man.add_argument("source")
    man.add_argument("output")
    man.add_argument("--version", required=True)
    man.add_argument("--date", required=True)
    man.add_argument("--docdir", required=True)
    for name in ("check", "write"):
        action = actions.add_parser(name)
        action.add_argument("source")
        action.add_argument("document")
    arguments = parser.parse_args()

    try:
        manual, keys = load(arguments.source)
        if arguments.action == "man":
            page = man_page(manual, keys, arguments.version, arguments.date, arguments.docdir)
            with open(arguments.output, "w", encoding="utf-8") as file:
                file.write(page)
            return 0
        with open(arguments.document, encoding="utf-8") as file:
            old = file.read()
        new = replace_table(old, keys, arguments.document)
        if arguments.action == "write":
            if new != old:
                with open(arguments.document, "w", encoding="utf-8") as file:
                    file.write(new)
            return 0
        if new != old:
            sys.stdout.writelines(difflib.unified_diff(old.splitlines(True), new.splitlines(True),
                                                       arguments.document, "from " + arguments.source))
            print(f"{arguments.document}: the settings table is not the one {arguments.source} makes; "
                  f"run packaging/settings-reference.py write {arguments.source} {arguments.document}",
                  file=sys.stderr)
            return 1
        return 0
    except (OSError, SourceError, tomllib.TOMLDecodeError) as failure:
        print(f"settings-reference.py: {failure}", file=sys.stderr)
        return 2


if __name__ == "__main__":
    sys.exit(main())
