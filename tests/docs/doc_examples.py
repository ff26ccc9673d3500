#!/usr/bin/env python3
"""Runs the shell examples of one document (Markdown or a manual page) and compares what each
command prints, and its exit status, with what the text shows.

An example is a command after a "$ " prompt, in a ```sh or ```console block of Markdown or in a
.nf/.fi block of a manual page. The lines after it, up to the next prompt or the block's end, are
what it prints (standard output and standard error as they interleave); a last line "[exit N]"
is its exit status, 0 when there is none. "..." alone on a line stands for any number of lines,
and inside a line for any text. A command continues on the next line after a trailing backslash.

Every command of a document runs in one shell, in order, so that files, variables and daemons
carry from one block to the next, in a scratch folder that stands for /home/me (the home and the
working directory of the examples) under a namespace root of its own, which stands for
/dev/shm/os2emu-1000. The programs of the build tree come first on PATH, and a daemon of the
build serves from the start. Directives, in an HTML comment (Markdown) or a roff comment line
(.\\" ...) just before a block, change that:

  examples: not run, REASON      the next block is not run (it needs systemd, a clone ...)
  examples: no daemon            the managed daemon is stopped (as with Ctrl-C) before the next block
  examples: daemon               a managed daemon is started again before the next block
  examples: file NAME FIXTURE    the real OS/2 file FIXTURE of the fixtures folder is copied to NAME

A ```sh or ```console block in Markdown, or a .nf block in a manual page's EXAMPLES section, that
holds no prompt and carries no "not run" directive is an error: every shell example either runs or
says why it does not. The process group of the shell (background daemons included) ends with the
document.

Usage: doc_examples.py DOCUMENT --build BUILD_DIR --source SOURCE_DIR
"""
import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SHOWN_HOME = "/home/me"
SHOWN_ROOT = "/dev/shm/os2emu-1000"
COMMAND_TIMEOUT_S = 60
EXIT_LINE = re.compile(r"^\[exit (\d+)\]$")
DIRECTIVE = re.compile(r"examples:\s*(.*?)\s*$")


class Example:
    def __init__(self, line, command, expected, status):
        self.line = line          # the line of the document that holds the prompt
        self.command = command
        self.expected = expected  # lines
        self.status = status


class Block:
    def __init__(self, line, directives, examples, in_examples_section):
        self.line = line
        self.directives = directives
        self.examples = examples
        self.in_examples_section = in_examples_section


def parse_examples(lines, first_line):
    """The examples of one block's lines (first_line: the document line of lines[0])."""
    examples = []
    i = 0
    while i < len(lines):
        if not lines[i].startswith("$ "):
            i += 1
            continue
        start = i
        command = lines[i][2:]
        while command.endswith("\\") and i + 1 < len(lines):
            i += 1
            command = command[:-1] + "\n" + lines[i]
        i += 1
        expected = []
        while i < len(lines) and not lines[i].startswith("$ "):
            expected.append(lines[i])
            i += 1
        status = 0
        if expected and EXIT_LINE.match(expected[-1]):
            status = int(EXIT_LINE.match(expected[-1]).group(1))
            expected.pop()
        examples.append(Example(first_line + start, command, expected, status))
    return examples


def markdown_blocks(text):
    blocks = []
    directives = []
    lines = text.split("\n")
    i = 0
    while i < len(lines):
        line = lines[i]
        comment = re.match(r"^<!--\s*(.*?)\s*-->$", line.strip())
        if comment and DIRECTIVE.match(comment.group(1)):
            directives.append(DIRECTIVE.match(comment.group(1)).group(1))
            i += 1
            continue
        fence = re.match(r"^(\s*)```(\S*)", line)
        if fence:
            indent = len(fence.group(1))
            kind = fence.group(2)
            body = []
            j = i + 1
            while j < len(lines) and not lines[j].strip().startswith("```"):
                body.append(lines[j][indent:] if lines[j][:indent].strip() == "" else lines[j])
                j += 1
            if kind in ("sh", "console"):
                blocks.append(Block(i + 1, directives, parse_examples(body, i + 2), True))
            directives = []
            i = j + 1
            continue
        if line.strip():
            directives = []
        i += 1
    return blocks


ROFF_ESCAPES = [
    ("\\(rs", "\\"), ("\\e", "\\"), ("\\-", "-"), ("\\(em", "\u2014"), ("\\(aq", "'"),
    ("\\(dq", '"'), ("\\&", ""), ("\\fB", ""), ("\\fI", ""), ("\\fR", ""), ("\\fP", ""),
    ("\\(bu", "\u2022"), ("\\ ", " "),
]


def unroff(line):
    out = ""
    i = 0
    while i < len(line):
        for escape, plain in ROFF_ESCAPES:
            if line.startswith(escape, i):
                out += plain
                i += len(escape)
                break
        else:
            out += line[i]
            i += 1
    return out


def man_blocks(text):
    blocks = []
    directives = []
    section = ""
    lines = text.split("\n")
    i = 0
    while i < len(lines):
        line = lines[i]
        if line.startswith(".SH"):
            section = line[3:].strip().strip('"')
        comment = re.match(r'^\.\\"\s*(.*)$', line)
        if comment and DIRECTIVE.match(comment.group(1)):
            directives.append(DIRECTIVE.match(comment.group(1)).group(1))
            i += 1
            continue
        if line.startswith(".nf"):
            body = []
            j = i + 1
            while j < len(lines) and not lines[j].startswith(".fi"):
                body.append(unroff(lines[j]))
                j += 1
            examples = parse_examples(body, i + 2)
            if examples or section == "EXAMPLES" or directives:
                blocks.append(Block(i + 1, directives, examples, section == "EXAMPLES"))
            directives = []
            i = j + 1
            continue
        if not line.startswith('.\\"'):
            directives = [] if line.strip() and not line.startswith(".") else directives
        i += 1
    return blocks


def lines_match(expected, actual):
    """Whether actual lines fit the expected ones, with "..." for any lines or any text."""
    patterns = [None if e == "..." else
                re.compile("^" + ".*".join(re.escape(p) for p in e.split("...")) + "$")
                for e in expected]
    memo = {}

    def fit(i, j):
        if (i, j) in memo:
            return memo[(i, j)]
        if i == len(patterns):
            result = j == len(actual)
        elif patterns[i] is None:
            result = any(fit(i + 1, k) for k in range(j, len(actual) + 1))
        else:
            result = j < len(actual) and patterns[i].match(actual[j]) is not None and \
                fit(i + 1, j + 1)
        memo[(i, j)] = result
        return result

    return fit(0, 0)


class Shell:
    """One bash for a whole document, in a process group of its own."""

    def __init__(self, home, env):
        self.home = home
        self.process = subprocess.Popen(
            ["bash", "--norc", "--noprofile"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT, cwd=home, env=env, start_new_session=True, text=True)
        self.output = os.path.join(home, "..", "output")

    def run(self, command):
        """Runs command; returns (its output, its exit status), or None when it did not end."""
        script = "{ %s\n} > %s 2>&1 < /dev/null; printf '\\n__done__ %%s\\n' $?\n" % (
            command, self.output)
        self.process.stdin.write(script)
        self.process.stdin.flush()
        deadline = time.monotonic() + COMMAND_TIMEOUT_S
        while time.monotonic() < deadline:
            line = self.process.stdout.readline()
            if line == "":
                return None
            if line.startswith("__done__ "):
                with open(self.output, encoding="utf-8", errors="backslashreplace") as f:
                    return f.read(), int(line.split()[1])
        return None

    def end(self):
        try:
            os.killpg(self.process.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            self.process.communicate(timeout=20)
        except subprocess.TimeoutExpired:
            os.killpg(self.process.pid, signal.SIGKILL)
            self.process.communicate()


class ManagedDaemon:
    def __init__(self, build, env):
        self.build = build
        self.env = env
        self.process = None

    def start(self, home):
        if self.process is not None:
            return
        self.process = subprocess.Popen([os.path.join(self.build, "host", "ombrixd")], cwd=home,
                                        env=self.env, stdout=subprocess.DEVNULL)
        subprocess.run([os.path.join(self.build, "tools", "ombrix"), "status", "--wait", "10000"],
                       env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def stop(self):
        if self.process is None:
            return
        self.process.send_signal(signal.SIGTERM)
        self.process.wait(timeout=30)
        self.process = None


def shown(text, home, root):
    return text.replace(root, SHOWN_ROOT).replace(home, SHOWN_HOME)


def main():
    # ctest's time-out sends SIGTERM: the shell's group and the daemon still end with the runner.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    parser = argparse.ArgumentParser()
    parser.add_argument("document")
    parser.add_argument("--build", required=True)
    parser.add_argument("--source", required=True)
    args = parser.parse_args()
    with open(args.document, encoding="utf-8") as f:
        text = f.read()
    is_man = re.search(r"\.\d$", args.document) is not None
    blocks = man_blocks(text) if is_man else markdown_blocks(text)
    name = os.path.relpath(args.document, args.source)
    fixtures = os.environ.get("OMBRIX_FIXTURES_DIR", "")
    failures = []
    ran = skipped = 0

    scratch = tempfile.mkdtemp(prefix="ombrix-doc-", dir="/tmp")
    home = os.path.join(scratch, "home")
    root = os.path.join(scratch, "root")
    os.mkdir(home)
    os.symlink(os.path.join(os.path.abspath(args.source), "examples"), os.path.join(home, "examples"))
    build = os.path.abspath(args.build)
    env = {
        "PATH": "%s:%s:%s" % (os.path.join(build, "tools"), os.path.join(build, "host"),
                              os.environ.get("PATH", "/usr/bin:/bin")),
        "HOME": home, "OS2EMU_ROOT": root, "LC_ALL": "C.UTF-8", "TERM": "dumb",
        "PYTHONPATH": os.path.join(build, "python"), "PYTHONDONTWRITEBYTECODE": "1",
    }
    daemon = ManagedDaemon(build, env)
    shell = None
    try:
        daemon.start(home)
        shell = Shell(home, env)
        for block in blocks:
            where = "%s:%d" % (name, block.line)
            not_run = [d for d in block.directives if d.startswith("not run")]
            if not_run:
                skipped += 1
                continue
            if not block.examples:
                if block.in_examples_section:
                    failures.append("%s: a shell block with no \"$ \" prompt and no \"not run\" "
                                    "directive" % where)
                continue
            missing = False
            for d in block.directives:
                if d == "no daemon":
                    daemon.stop()
                elif d == "daemon":
                    daemon.start(home)
                elif d.startswith("file "):
                    target, fixture = d.split()[1:3]
                    source = os.path.join(fixtures, fixture)
                    if not os.path.isfile(source):
                        missing = True
                    else:
                        shutil.copyfile(source, os.path.join(home, target))
                else:
                    failures.append("%s: unknown directive \"examples: %s\"" % (where, d))
            if missing:
                if os.environ.get("CI") == "true":
                    failures.append("%s: the real OS/2 files are not in %s" % (where, fixtures))
                else:
                    print("%s: skipped: the real OS/2 files are not in %s" % (where, fixtures))
                skipped += 1
                continue
            for example in block.examples:
                ran += 1
                result = shell.run(example.command)
                if result is None:
                    failures.append("%s:%d: $ %s\n  did not end within %d s" % (
                        name, example.line, example.command, COMMAND_TIMEOUT_S))
                    shell.end()
                    shell = Shell(home, env)
                    continue
                output, status = result
                actual = shown(output, home, root).rstrip("\n")
                actual_lines = actual.split("\n") if actual else []
                if status != example.status or not lines_match(example.expected, actual_lines):
                    failures.append(
                        "%s:%d: $ %s\n  the text shows (exit %d):\n%s\n  it printed (exit %d):\n%s"
                        % (name, example.line, example.command, example.status,
                           "\n".join("    " + l for l in example.expected), status,
                           "\n".join("    " + l for l in actual_lines)))
    finally:
        if shell is not None:
            shell.end()
        daemon.stop()
        shutil.rmtree(scratch, ignore_errors=True)

    for failure in failures:
        print(failure + "\n")
    print("%s: %d commands run, %d blocks not run, %d failed" % (name, ran, skipped,
                                                                   len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
