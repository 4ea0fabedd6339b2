#!/usr/bin/python3
"""Checks the README and the reference in docs/.

Every relative Markdown link in README.md and docs/*.md must point at a file
or directory that exists, and a link with a "#fragment" into a Markdown file
at one of that file's headings (anchors made as the common Markdown hosts
make them). Links inside code blocks and code spans are not links. The README
must stay at most --max-readme-lines lines long.

Usage: check_doc_links.py [--max-readme-lines N] [ROOT]
Prints one line per problem and exits 1 when there is any, 0 otherwise.
"""

import argparse
import os
import re
import sys

FENCE = re.compile(r"^\s{0,3}(`{3,}|~{3,})")
HEADING = re.compile(r"^\s{0,3}(#{1,6})\s+(.*?)\s*#*\s*$")
CODE_SPAN = re.compile(r"(`+)(.+?)\1")
INLINE_LINK = re.compile(r"!?\[(?:[^\[\]]|\[[^\]]*\])*\]\(\s*<?([^)\s>]*)>?(?:\s+[\"'(][^)]*)?\)")
REFERENCE_DEF = re.compile(r"^\s{0,3}\[[^\]]+\]:\s*<?(\S+?)>?(?:\s+.*)?$")
HTML_ANCHOR = re.compile(r"<a\s+(?:name|id)=\"([^\"]+)\"")
SCHEME = re.compile(r"^[A-Za-z][A-Za-z0-9+.-]*:")


def prose_lines(text):
    """The lines of `text` outside fenced code blocks, with their numbers."""
    fence = None
    for number, line in enumerate(text.splitlines(), 1):
        match = FENCE.match(line)
        if fence is None and match:
            fence = match.group(1)[0] * len(match.group(1))
            continue
        if fence is not None:
            if line.strip().startswith(fence) and set(line.strip()) <= {fence[0]}:
                fence = None
            continue
        yield number, line


def slug(heading):
    """The anchor of a heading: its text without markup, lower-cased, with
    punctuation dropped and blanks turned into hyphens."""
    text = CODE_SPAN.sub(lambda m: m.group(2), heading)
    text = re.sub(r"!?\[([^\]]*)\]\([^)]*\)", r"\1", text)
    text = re.sub(r"<[^>]+>", "", text)
    text = text.strip().lower()
    text = "".join(c for c in text if c.isalnum() or c in " -_")
    return text.replace(" ", "-")


def anchors(text):
    """Every anchor a Markdown text offers: its headings' (a repeated one
    gets -1, -2 ...) and explicit <a name|id> ones."""
    found = set()
    seen = {}
    for _, line in prose_lines(text):
        match = HEADING.match(line)
        if match:
            base = slug(match.group(2))
            count = seen.get(base, 0)
            seen[base] = count + 1
            found.add(base if count == 0 else f"{base}-{count}")
        found.update(HTML_ANCHOR.findall(line))
    return found


def links(text):
    """(line number, target) of every link in the prose of a Markdown text."""
    for number, line in prose_lines(text):
        definition = REFERENCE_DEF.match(line)
        if definition:
            yield number, definition.group(1)
            continue
        for target in INLINE_LINK.findall(CODE_SPAN.sub("", line)):
            yield number, target


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def check_file(path, anchor_cache):
    problems = []
    text = read(path)
    for number, target in links(text):
        if not target or SCHEME.match(target):
            continue
        file_part, _, fragment = target.partition("#")
        where = f"{path}:{number}: link {target!r}"
        destination = path if not file_part else os.path.normpath(
            os.path.join(os.path.dirname(path), file_part))
        if not os.path.exists(destination):
            problems.append(f"{where}: no file {destination}")
            continue
        if not fragment:
            continue
        if not destination.endswith(".md") or not os.path.isfile(destination):
            problems.append(f"{where}: a fragment into a file that is not Markdown")
            continue
        if destination not in anchor_cache:
            anchor_cache[destination] = anchors(read(destination))
        if fragment not in anchor_cache[destination]:
            problems.append(f"{where}: no heading #{fragment} in {destination}")
    return problems


def check(root, max_readme_lines):
    readme = os.path.join(root, "README.md")
    docs = os.path.join(root, "docs")
    files = [readme] if os.path.isfile(readme) else []
    if os.path.isdir(docs):
        files += sorted(os.path.join(docs, name) for name in os.listdir(docs)
                        if name.endswith(".md"))
    problems = []
    if not files:
        problems.append(f"{root}: no README.md and no docs/*.md")
    anchor_cache = {}
    for path in files:
        problems += check_file(path, anchor_cache)
    if os.path.isfile(readme):
        count = len(read(readme).splitlines())
        if count > max_readme_lines:
            problems.append(f"{readme}: {count} lines, more than {max_readme_lines}")
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("root", nargs="?",
                        default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
    parser.add_argument("--max-readme-lines", type=int, default=200)
    arguments = parser.parse_args()
    problems = check(os.path.normpath(arguments.root), arguments.max_readme_lines)
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
