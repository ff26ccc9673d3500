#!/usr/bin/env python3
"""Checks that every relative link of the README and of docs/ leads somewhere: the file exists,
and a "#part" names a heading of the Markdown file it points into (as GitHub makes the anchor of
a heading: lower case, punctuation dropped, spaces as hyphens).

Usage: doc_links.py SOURCE_DIR
"""
import os
import re
import sys

LINK = re.compile(r"\]\(([^)\s]+)\)")


def anchors(path):
    with open(path, encoding="utf-8") as f:
        text = re.sub(r"```.*?```", "", f.read(), flags=re.S)
    found = set()
    for heading in re.findall(r"^#+ (.+)$", text, re.M):
        slug = re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")
        found.add(slug)
    return found


def main():
    source = os.path.abspath(sys.argv[1])
    documents = [os.path.join(source, "README.md")] + sorted(
        os.path.join(source, "docs", n) for n in os.listdir(os.path.join(source, "docs"))
        if n.endswith(".md"))
    problems = []
    for document in documents:
        with open(document, encoding="utf-8") as f:
            text = re.sub(r"```.*?```", "", f.read(), flags=re.S)
        for target in LINK.findall(text):
            if re.match(r"^[a-z]+:", target):
                continue
            path, _, anchor = target.partition("#")
            full = os.path.normpath(os.path.join(os.path.dirname(document), path)) if path \
                else document
            where = os.path.relpath(document, source)
            if not os.path.exists(full):
                problems.append("%s: the link %s leads to no file" % (where, target))
            elif anchor and full.endswith(".md") and anchor not in anchors(full):
                problems.append("%s: the link %s names no heading of %s" % (
                    where, target, os.path.relpath(full, source)))
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
