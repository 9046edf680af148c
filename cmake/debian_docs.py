#!/usr/bin/env python3
"""Writes the two files Debian wants in /usr/share/doc/<package>:

  copyright     Brimvale's notice followed by THIRD_PARTY_LICENSES.md, the
                licences of everything the package is built from and ships
                (the Apache License's terms by reference to Debian's copy)
  changelog.gz  the release notes (the English part of each release) as a
                Debian changelog, compressed reproducibly (gzip -9n)

usage: debian_docs.py <release notes> <licences file> <version> <maintainer> <out dir>

The newest release of the notes must be <version>: the changelog's first
entry names the package's version."""
import datetime
import gzip
import os
import re
import sys
import textwrap

HEADING = re.compile(r"^## \[([^\]]+)\] [-\u2013\u2014] (\d{4}-\d{2}-\d{2})\s*$")
PACKAGE = "brimvale"


def fail(message):
    sys.exit("debian_docs: " + message)


def releases(notes):
    """[(version, date, [English items])], newest first, as the notes list them."""
    out = []
    language = None
    for line in notes.splitlines():
        heading = HEADING.match(line)
        if heading:
            out.append((heading.group(1), heading.group(2), []))
            language = None
        elif line.startswith("### "):
            language = line[4:].strip()
        elif out and language == "EN":
            items = out[-1][2]
            if line.startswith("- "):
                items.append(line[2:].strip())
            elif line.startswith("  ") and line.strip() and items:
                items[-1] += " " + line.strip()
    return out


# The Apache License 2.0 ships with every Debian system; the copyright file
# names it there instead of repeating its terms (Debian's policy).
APACHE_2_TERMS = re.compile(r"[ \t]*Apache License\s*\n\s*Version 2\.0, January 2004.*?END OF TERMS AND CONDITIONS",
                            re.S)
APACHE_2_REFERENCE = ("Apache License, Version 2.0: on Debian systems its complete text is in\n"
                      "/usr/share/common-licenses/Apache-2.0.")


def plain(text):
    """The item without Markdown emphasis or code marks."""
    return re.sub(r"(\*\*|__|`)", "", text)


def changelog(entries, maintainer):
    blocks = []
    for version, date, items in entries:
        day = datetime.datetime.strptime(date, "%Y-%m-%d").replace(tzinfo=datetime.timezone.utc)
        lines = [f"{PACKAGE} ({version}) unstable; urgency=medium", ""]
        for item in items or ["Release " + version + "."]:
            lines += textwrap.wrap(plain(item), width=78, initial_indent="  * ", subsequent_indent="    ",
                                   break_on_hyphens=False)
        lines += ["", f" -- {maintainer}  {day.strftime('%a, %d %b %Y %H:%M:%S +0000')}"]
        blocks.append("\n".join(lines) + "\n")
    return "\n".join(blocks)


def write(path, data):
    temporary = f"{path}.{os.getpid()}"
    with open(temporary, "wb") as f:
        f.write(data)
    os.replace(temporary, path)


def main(argv):
    if len(argv) != 6:
        fail("usage: debian_docs.py <release notes> <licences file> <version> <maintainer> <out dir>")
    notes_path, licences_path, version, maintainer, out = argv[1:]
    with open(notes_path, encoding="utf-8") as f:
        entries = releases(f.read())
    if not entries:
        fail(f"{notes_path} lists no release (a line '## [<version>] - <YYYY-MM-DD>')")
    if entries[0][0] != version:
        fail(f"the newest release of {notes_path} is {entries[0][0]}, the package's version is {version}")
    with open(licences_path, encoding="utf-8") as f:
        licences = f.read()

    copyright_text = (
        "Brimvale: dictation into any application\n"
        "Upstream: https://brimvale.app/\n"
        f"Contact: {maintainer}\n"
        "\n"
        "Copyright: Brimvale\n"
        "\n"
        "The package also holds works of others: the libraries in lib/brimvale\n"
        "(ggml, llama.cpp, ONNX Runtime), the speech engine and voice-activity model\n"
        "built into the program, and the interface's packages and fonts. Their\n"
        "licences follow, as the program's licences window shows them.\n"
        "\n" + APACHE_2_TERMS.sub(APACHE_2_REFERENCE, licences))
    os.makedirs(out, exist_ok=True)
    write(os.path.join(out, "copyright"), copyright_text.encode("utf-8"))
    # No file name and no time stamp in the gzip header: the same notes give
    # the same bytes.
    write(os.path.join(out, "changelog.gz"),
          gzip.compress(changelog(entries, maintainer).encode("utf-8"), compresslevel=9, mtime=0))


if __name__ == "__main__":
    main(sys.argv)
