#!/usr/bin/env python3
"""Rewrites a drive letter in every value of a profile that holds one.

    rewrite_drive.py [--dry-run] PROFILE OLD NEW

Every value in which the drive OLD begins a path (``C:\\``, ``C:/``, also inside a list such as
``LIBPATH=C:\\OS2;C:\\MMOS2``) gets NEW instead, through the daemon, so programs that hold the
profile open see the change at once. Letters are matched in either case; the new one is written
in the case given. ``--dry-run`` only prints what would change. Prints one line per changed value
and a count; exits 1 when nothing holds the drive, 3 when no daemon serves the profile.
"""

import argparse
import re
import sys

import ombrix


def drive_letter(text):
    if len(text) != 1 or not text.isalpha() or not text.isascii():
        raise argparse.ArgumentTypeError("a drive is one letter, A to Z: %r" % text)
    return text


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("profile", help="the profile file (.INI)")
    parser.add_argument("old", type=drive_letter, help="the drive letter to replace")
    parser.add_argument("new", type=drive_letter, help="the drive letter to write instead")
    parser.add_argument("--dry-run", action="store_true", help="print what would change, change nothing")
    args = parser.parse_args(argv)

    # The letter, not preceded by another letter or digit, then a colon and a path separator.
    pattern = re.compile(rb"(?<![A-Za-z0-9])[%s%s](?=:[\\/])"
                         % (args.old.upper().encode(), args.old.lower().encode()))
    replacement = args.new.encode()
    changed = 0
    try:
        with ombrix.connect() as db, db.open(args.profile, create=False) as profile:
            for app in profile:
                view = profile.get(app)
                for key in list(view or ()):
                    value = view.get(key)
                    if value is None:
                        continue  # deleted by another program meanwhile
                    new_value, count = pattern.subn(replacement, value)
                    if count == 0:
                        continue
                    changed += 1
                    print("%s %s: %r -> %r" % (app, key, value, new_value))
                    if not args.dry_run:
                        view[key] = new_value
    except FileNotFoundError as error:
        print("rewrite_drive: %s: %s" % (error.filename, error.strerror), file=sys.stderr)
        return 1
    except ombrix.TransportError as error:
        print("rewrite_drive: %s" % error, file=sys.stderr)
        return 3
    except ombrix.OmbrixError as error:
        print("rewrite_drive: %s" % error, file=sys.stderr)
        return 5
    verb = "would change" if args.dry_run else "changed"
    print("%s %d value%s" % (verb, changed, "" if changed == 1 else "s"))
    return 0 if changed else 1


if __name__ == "__main__":
    sys.exit(main())
