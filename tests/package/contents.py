#!/usr/bin/env python3
"""What the package says and ships: its version, Depends exactly the packages of the libraries
the binary links (so no build-only package), no maintainer script (it installs no service and
starts nothing), only velnor's own files, each owned by root with its expected mode, and the
page's npm packages exactly the runtime ones web/package-lock.json pins.

Usage: contents.py OUT PROJECT_VERSION WEB_DIR
"""
import glob
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

out, version, web = sys.argv[1:4]
problems = []


def run(*args):
    return subprocess.run(args, check=True, capture_output=True, text=True).stdout


debs = glob.glob(os.path.join(out, 'velnor_*.deb'))
if len(debs) != 1:
    sys.exit(f'no single velnor_*.deb in {out} (package_build makes it)')
deb = debs[0]
print(run('dpkg-deb', '-I', deb))


def field(name):
    return run('dpkg-deb', '-f', deb, name).strip()


# The control data.
expected = {'Package': 'velnor', 'Version': version, 'Architecture': run('dpkg', '--print-architecture').strip()}
for name, value in expected.items():
    if field(name) != value:
        problems.append(f'{name} is {field(name)!r}, expected {value!r}')
for name in ('Pre-Depends', 'Recommends', 'Conflicts', 'Breaks', 'Replaces', 'Provides'):
    if field(name):
        problems.append(f'{name} is set: {field(name)!r}')

control_files = {os.path.normpath(p) for p in run('sh', '-c', f'dpkg-deb --ctrl-tarfile "{deb}" | tar -t').split()}
extra_control = control_files - {'.', 'control', 'md5sums'}
if extra_control:
    problems.append(f'control archive holds more than control and md5sums: {sorted(extra_control)}')

# Files and modes: only velnor's own paths; root-owned; directories 0755, the program 0755,
# every other file 0644 (so nothing world-writable, setuid, setgid, or a link out).
own = re.compile(r'^\./usr/(bin/velnor|share/velnor/web/.+|share/applications/velnor\.desktop|'
                 r'share/man/man1/velnor\.1\.gz|share/doc/velnor/(copyright|changelog\.gz))$')
shipped = []
for line in run('dpkg-deb', '-c', deb).splitlines():
    mode, owner, _size, _date, _time, path = line.split(None, 5)
    if owner != 'root/root':
        problems.append(f'{path} is owned by {owner}')
    if mode.startswith('d'):
        if mode != 'drwxr-xr-x':
            problems.append(f'directory {path} has mode {mode}')
        continue
    shipped.append(path)
    if not own.match(path):
        problems.append(f'{path} is not one of velnor\'s own files')
    wanted = '-rwxr-xr-x' if path == './usr/bin/velnor' else '-rw-r--r--'
    if mode != wanted:
        problems.append(f'{path} has mode {mode}, expected {wanted}')
for path in ('./usr/bin/velnor', './usr/share/velnor/web/index.html', './usr/share/applications/velnor.desktop',
             './usr/share/man/man1/velnor.1.gz', './usr/share/doc/velnor/copyright'):
    if path not in shipped:
        problems.append(f'{path} is missing')

root = tempfile.mkdtemp(prefix='velnor-package-')
try:
    run('dpkg-deb', '-x', deb, root)

    # Depends: the packages holding the libraries velnor itself links, nothing more or less.
    binary = os.path.join(root, 'usr/bin/velnor')
    needed = re.findall(r'\(NEEDED\)\s+Shared library: \[([^\]]+)\]', run('readelf', '-d', binary))
    resolved = dict(re.findall(r'^\s*(\S+) => (/\S+)', run('ldd', binary), re.M))
    owners = set()
    for soname in needed:
        path = resolved.get(soname)
        if not path:
            problems.append(f'{soname} is not found on this system')
            continue
        candidates = [path, os.path.realpath(path), '/usr' + path, path.removeprefix('/usr')]
        for candidate in candidates:
            found = subprocess.run(['dpkg', '-S', candidate], capture_output=True, text=True)
            if found.returncode == 0:
                owners.add(found.stdout.split(':', 1)[0])
                break
        else:
            problems.append(f'no package holds {path}')
    depends = {re.split(r'[ (]', alt.strip(), maxsplit=1)[0]
               for dep in field('Depends').split(',') for alt in dep.split('|') if alt.strip()}
    if depends != owners:
        problems.append(f'Depends names {sorted(depends)}, the linked libraries come from {sorted(owners)}')
    for name in depends:
        if name.endswith('-dev') or name.endswith('-dbg'):
            problems.append(f'Depends names the build-only package {name}')

    # The page's npm packages: exactly the runtime ones of the lock, at the pinned versions.
    with open(os.path.join(web, 'package-lock.json'), encoding='utf-8') as f:
        lock = json.load(f)['packages']
    runtime = {key: entry['version'] for key, entry in lock.items() if key and not entry.get('dev')}
    page = os.path.join(root, 'usr/share/velnor/web')
    found = set()
    for path in shipped:
        match = re.match(r'^\./usr/share/velnor/web/(.*node_modules/(?:@[^/]+/)?[^/]+)/', path)
        if match:
            found.add(match.group(1))
    if found != set(runtime):
        problems.append(f'the page ships the npm packages {sorted(found)}, the lock\'s runtime ones are {sorted(runtime)}')
    for key in sorted(found & set(runtime)):
        with open(os.path.join(page, key, 'package.json'), encoding='utf-8') as f:
            shipped_version = json.load(f)['version']
        if shipped_version != runtime[key]:
            problems.append(f'{key} is {shipped_version}, the lock pins {runtime[key]}')
    with open(os.path.join(root, 'usr/share/doc/velnor/copyright'), encoding='utf-8') as f:
        copyright_text = f.read()
    for key in sorted(runtime):
        if f'node_modules/{key.removeprefix("node_modules/")}/*' not in copyright_text:
            problems.append(f'the copyright file has no licence for {key}')
    for path in shipped:
        name = os.path.basename(path)
        if name in ('package-lock.json', '.package-lock.json') or name.startswith(('eslint', '.eslint')):
            problems.append(f'{path} is a development file')

    print(f'package_contents: {os.path.getsize(deb)} bytes, Installed-Size {field("Installed-Size")} KiB, '
          f'{len(shipped)} files, Depends: {field("Depends")}')
finally:
    shutil.rmtree(root)

for problem in problems:
    print(f'package_contents: {problem}')
sys.exit(1 if problems else 0)
