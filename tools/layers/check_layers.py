#!/usr/bin/env python3
"""Fails when a source file includes a header of a layer it may not use.

usage: check_layers.py SOURCE_ROOT [TABLE]

TABLE defaults to layers.txt beside this script. Prints one line per offending include,
FILE:LINE, what it includes and the rule it breaks, and exits 1; exits 0 when all is well
and 2 when the table cannot be read.
"""

import os
import re
import sys

SOURCE_SUFFIXES = ('.h', '.hpp', '.cpp', '.cc', '.cxx', '.inl')
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


class Rule:
    def __init__(self, folder, level=None, only=None, anything=False):
        self.folder = folder
        self.level = level
        self.only = only
        self.anything = anything

    def describe(self, rules):
        if self.anything:
            return f'{self.folder} may include anything'
        if self.only is not None:
            return f'{self.folder} may include only ' + ', '.join(self.only)
        lower = [r.folder for r in rules if r.level is not None and r.level < self.level]
        allowed = [self.folder + ' (its own folder)'] + lower
        return f'{self.folder} (level {self.level}) may include only ' + ', '.join(allowed)


def read_table(path):
    rules = []
    with open(path, encoding='utf-8') as table:
        for number, line in enumerate(table, 1):
            words = line.split('#', 1)[0].split()
            if not words:
                continue
            folder = words[0].rstrip('/')
            if len(words) == 2 and words[1] == 'any':
                rules.append(Rule(folder, anything=True))
            elif len(words) >= 2 and words[1] == 'only':
                rules.append(Rule(folder, only=[w.rstrip('/') for w in words[2:]]))
            elif len(words) == 2 and words[1].isdigit():
                rules.append(Rule(folder, level=int(words[1])))
            else:
                raise ValueError(f'{path}:{number}: cannot read "{line.strip()}"')
    return rules


def inside(path, folder):
    return path == folder or path.startswith(folder + '/')


def owner(path, rules):
    """The rule of the longest folder holding path, or None."""
    best = None
    for rule in rules:
        if inside(path, rule.folder) and (best is None or len(rule.folder) > len(best.folder)):
            best = rule
    return best


def resolve(root, including, name):
    """The included file relative to root, as the build finds it, or None (not ours)."""
    for base in (os.path.dirname(including), 'src', ''):
        candidate = os.path.normpath(os.path.join(base, name))
        if candidate.startswith('..'):
            continue
        if os.path.isfile(os.path.join(root, candidate)):
            return candidate.replace(os.sep, '/')
    return None


def allowed(rule, target_rule, target):
    if rule.anything:
        return True
    if rule.only is not None:
        return any(inside(target, folder) for folder in rule.only)
    if target_rule is None or target_rule.level is None:
        return False
    if target_rule.folder == rule.folder:
        return True
    return target_rule.level < rule.level


def check(root, rules):
    problems = []
    for top in sorted({r.folder.split('/')[0] for r in rules} | {'src'}):
        for folder, dirs, files in os.walk(os.path.join(root, top)):
            dirs.sort()
            for file in sorted(files):
                if not file.endswith(SOURCE_SUFFIXES):
                    continue
                path = os.path.relpath(os.path.join(folder, file), root).replace(os.sep, '/')
                rule = owner(path, rules)
                if rule is None:
                    problems.append(f'{path}:1: its folder is in no layer: add it to the table')
                    continue
                with open(os.path.join(root, path), encoding='utf-8', errors='replace') as src:
                    for number, line in enumerate(src, 1):
                        m = INCLUDE.match(line)
                        if not m:
                            continue
                        target = resolve(root, path, m.group(1))
                        if target is None:
                            continue
                        target_rule = owner(target, rules)
                        if not allowed(rule, target_rule, target):
                            where = target_rule.folder if target_rule else 'no layer'
                            problems.append(f'{path}:{number}: includes {target} ({where}): '
                                            + rule.describe(rules))
    return problems


def main(argv):
    if len(argv) not in (2, 3):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    root = argv[1]
    table = argv[2] if len(argv) == 3 else os.path.join(os.path.dirname(__file__), 'layers.txt')
    try:
        rules = read_table(table)
    except (OSError, ValueError) as e:
        print(f'check_layers: {e}', file=sys.stderr)
        return 2
    problems = check(root, rules)
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
