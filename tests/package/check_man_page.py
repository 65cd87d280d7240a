#!/usr/bin/python3
"""Checks the manual page velloris(1) against the tool's own --help texts.

Every command and option that `velloris --help` and each `velloris COMMAND --help` list must
head an entry (.TP) of the page, every exit status the help names must head one in EXIT STATUS,
and every option the page's entries and synopsis name must still exist. Every map format that
--map's help lists (the tool's table of formats) must be named in the page's entry for --map.
The page must also format without a warning from man.
Usage: check_man_page.py VELLORIS_TOOL PAGE.1
"""
import os
import re
import subprocess
import sys

OPTION = re.compile(r"(?<![\w-])(--?[A-Za-z][\w-]*)")


def help_text(tool, *command):
    done = subprocess.run([tool, *command, "--help"], capture_output=True, text=True, check=True)
    return done.stdout


def sections(text):
    """Maps each 'Heading:' of a CLI11 help text to the lines under it."""
    found, current = {}, None
    for line in text.splitlines():
        if re.match(r"^[A-Z][A-Za-z ]*:$", line):
            current = found.setdefault(line[:-1], [])
        elif current is not None and line.startswith("  "):
            current.append(line)
        elif not line.strip():
            current = None
    return found


def help_options(text):
    options = set()
    for line in sections(text).get("Options", []):
        names = line.split()[0]
        options.update(name for name in names.split(",") if name.startswith("-"))
    return options


def plain(roff):
    """The page's text with the escapes that matter here undone."""
    roff = re.sub(r"\\f(\[[^]]*\]|.)", "", roff)
    return roff.replace("\\-", "-").replace("\\&", "").replace("\\(mu", "x")


def entry_heads(page):
    """The first line of every .TP entry, with the section it stands in."""
    lines = page.splitlines()
    heads, section = [], ""
    for i, line in enumerate(lines):
        if line.startswith(".SH "):
            section = line[4:].strip('"')
        if line.startswith(".TP") and i + 1 < len(lines):
            heads.append((section, lines[i + 1]))
    return heads


def entry_body(page, option):
    """The text of the .TP entry whose head starts with `option`, up to the next entry."""
    lines = page.splitlines()
    for i, line in enumerate(lines):
        if line.startswith(".TP") and i + 1 < len(lines) and option in OPTION.findall(lines[i + 1]):
            body = []
            for rest in lines[i + 2:]:
                if rest.startswith((".TP", ".SH", ".SS")):
                    break
                body.append(rest)
            return "\n".join(body)
    return ""


def help_line(text, option):
    """The help of one option: its line in the Options section."""
    for line in sections(text).get("Options", []):
        if option in line.split()[0].split(","):
            return line
    return ""


def main():
    tool, page_path = sys.argv[1], sys.argv[2]
    failures = []
    top = help_text(tool)
    commands = [line.split()[0] for line in sections(top).get("Subcommands", [])]
    if not commands:
        failures.append("velloris --help lists no commands")
    options = {option: ["velloris"] for option in help_options(top)}
    exit_statuses = set()
    for command in commands:
        text = help_text(tool, command)
        for option in help_options(text):
            options.setdefault(option, []).append(command)
        for statement in re.findall(r"Exit status:([^.]*)", text):
            exit_statuses.update(re.findall(r"\b(\d+) ", statement))
    if len(options) < 2 or not exit_statuses:
        failures.append("could not read the options and exit statuses from --help")

    with open(page_path, encoding="utf-8") as f:
        page = plain(f.read())
    heads = entry_heads(page)
    head_words = set()
    for _, head in heads:
        head_words.update(re.findall(r"[\w-]+", head))
        head_words.update(OPTION.findall(head))
    for command in commands:
        if command not in head_words:
            failures.append(f"command '{command}' has no entry in the page")
    for option, where in sorted(options.items()):
        if option not in head_words:
            failures.append(f"option {option} (velloris {', '.join(where)}) has no entry")
    documented_statuses = {head.split()[-1] for section, head in heads if section == "EXIT STATUS"}
    for status in sorted(exit_statuses - documented_statuses):
        failures.append(f"exit status {status} has no entry under EXIT STATUS")

    if commands:
        map_help = help_line(help_text(tool, commands[0]), "--map")
        formats = re.findall(r"(\.[a-z]+) \(", map_help)
        if not formats:
            failures.append("--map's help lists no map formats")
        map_entry = entry_body(page, "--map")
        for extension in formats:
            if not re.search(re.escape(extension) + r"\b", map_entry):
                failures.append(f"map format {extension} (--map's help) is not named under --map")

    synopsis = page.split(".SH SYNOPSIS", 1)[-1].split(".SH ", 1)[0]
    named = set(OPTION.findall(synopsis))
    for _, head in heads:
        named.update(OPTION.findall(head))
    for option in sorted(named - set(options)):
        failures.append(f"the page names {option}, which no --help lists")

    formatted = subprocess.run(["man", "--warnings", "-E", "UTF-8", "-l", page_path],
                               capture_output=True, text=True,
                               env=dict(os.environ, MANWIDTH="80", MAN_KEEP_FORMATTING="1"))
    if formatted.returncode != 0 or formatted.stderr.strip():
        failures.append("man reports: " + formatted.stderr.strip())

    for failure in failures:
        print(f"check_man_page: {failure}", file=sys.stderr)
    if failures:
        sys.exit(1)
    print(f"check_man_page: {len(commands)} commands, {len(options)} options and "
          f"{len(exit_statuses)} exit statuses documented")


if __name__ == "__main__":
    main()
