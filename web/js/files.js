// The files of one session: listing with breadcrumbs, the editor, folder work, uploads and
// downloads (through the transfers panel), and a box that runs one command.
import { base64ToText, el, formatDate, formatSize, joinPath, parentPath, textToBase64 } from './util.js';
import { confirmDialog, promptDialog } from './dialog.js';

const EDITOR_LIMIT = 1048576;

export class FilesPanel {
  constructor(app, session, root) {
    this.app = app;
    this.session = session;
    this.root = root;
    this.cwd = '.';
    this.crumbs = el('nav.crumbs', { 'aria-label': 'Pfad' });
    this.message = el('p.files-message', { role: 'status' });
    this.list = el('tbody');
    this.table = el('table.files-table', {},
      el('thead', {}, el('tr', {}, el('th', {}, 'Name'), el('th.num', {}, 'Größe'), el('th', {}, 'Geändert'), el('th', {}, ''))),
      this.list);
    this.drop = el('div.drop-zone', {}, this.table);
    this.editorBox = el('div.editor', { hidden: true });
    this.commandOut = el('pre.command-out', { hidden: true });
    const command = el('input', { name: 'command', placeholder: 'Befehl, z. B. ls -la', autocomplete: 'off' });
    this.root.replaceChildren(
      el('div.files-toolbar', {},
        el('button.small', { type: 'button', className: 'files-up', onclick: () => this.load(parentPath(this.cwd)) }, 'Hoch'),
        el('button.small', { type: 'button', onclick: () => this.load(this.cwd) }, 'Aktualisieren'),
        el('button.small', { type: 'button', className: 'files-mkdir', onclick: () => this.mkdir() }, 'Neuer Ordner'),
        el('button.small', { type: 'button', className: 'files-upload', onclick: () => this.upload() }, 'Hochladen…')),
      this.crumbs, this.message, this.drop, this.editorBox,
      el('form.command', { onsubmit: (event) => {
        event.preventDefault();
        this.run(command.value);
      } }, el('label.field', {}, el('span', {}, 'Befehl ausführen'), command),
      el('button.small', { type: 'submit' }, 'Ausführen')),
      this.commandOut);
    this.drop.addEventListener('dragover', (event) => {
      event.preventDefault();
      this.drop.classList.add('dragging');
    });
    this.drop.addEventListener('dragleave', () => this.drop.classList.remove('dragging'));
    this.drop.addEventListener('drop', (event) => {
      event.preventDefault();
      this.drop.classList.remove('dragging');
      const files = [...(event.dataTransfer?.files || [])];
      this.uploadFiles(files);
    });
  }

  get ssh() {
    return this.app.plugins.Ssh;
  }

  get sid() {
    return this.session.id;
  }

  open() {
    this.load(this.cwd);
  }

  setOffline() {
    this.say('Sitzung nicht verbunden.', true);
  }

  setOnline() {
    if (!this.root.hidden) this.load(this.cwd);
  }

  say(text, error = false) {
    this.message.textContent = text;
    this.message.classList.toggle('error', error);
  }

  async load(path) {
    try {
      const result = await this.ssh.sftpList({ sessionId: this.sid, path });
      this.cwd = result.cwd;
      this.render(result.entries);
      if (this.message.classList.contains('error')) this.say('');  // a success note stays
    } catch (e) {
      this.say(e.message, true);
    }
  }

  renderCrumbs() {
    const parts = this.cwd.split('/').filter(Boolean);
    const nodes = [el('button.crumb', { type: 'button', onclick: () => this.load('/') }, '/')];
    parts.forEach((part, i) => {
      const path = `/${parts.slice(0, i + 1).join('/')}`;
      nodes.push(el('button.crumb', { type: 'button', onclick: () => this.load(path) }, part), el('span.sep', {}, '/'));
    });
    this.crumbs.replaceChildren(...nodes);
  }

  render(entries) {
    this.renderCrumbs();
    const sorted = entries.filter((e) => e.name !== '.' && e.name !== '..').sort((a, b) =>
      (a.type === 'dir') !== (b.type === 'dir') ? (a.type === 'dir' ? -1 : 1) : a.name.localeCompare(b.name, 'de'));
    this.list.replaceChildren(...sorted.map((entry) => this.row(entry)));
  }

  row(entry) {
    const path = joinPath(this.cwd, entry.name);
    const isDir = entry.type === 'dir';
    const name = isDir
      ? el('button.link', { type: 'button', className: 'entry-open', onclick: () => this.load(path) }, `${entry.name}/`)
      : el('button.link', { type: 'button', className: 'entry-open', onclick: () => this.edit(path) }, entry.name);
    return el('tr', { dataset: { name: entry.name, type: entry.type } },
      el('td', {}, name),
      el('td.num', {}, isDir ? '' : formatSize(entry.size)),
      el('td', {}, formatDate(entry.mtime)),
      el('td.entry-actions', {},
        isDir ? null : el('button.small', { type: 'button', className: 'entry-download', onclick: () => this.download([path]) }, 'Herunterladen'),
        el('button.small', { type: 'button', className: 'entry-rename', onclick: () => this.rename(entry, path) }, 'Umbenennen'),
        el('button.small.danger', { type: 'button', className: 'entry-delete', onclick: () => this.remove(entry, path) }, 'Löschen')));
  }

  async edit(path) {
    try {
      const file = await this.ssh.sftpReadFile({ sessionId: this.sid, path, maxBytes: EDITOR_LIMIT });
      this.showEditor(path, base64ToText(file.data));
    } catch (e) {
      this.say(`${e.message} (Der Editor öffnet Dateien bis ${formatSize(EDITOR_LIMIT)}.)`, true);
    }
  }

  showEditor(path, text) {
    const area = el('textarea.editor-text', { name: 'editor', spellcheck: false });
    area.value = text;
    const save = async () => {
      try {
        await this.ssh.sftpWriteFile({ sessionId: this.sid, path, data: textToBase64(area.value) });
        this.say(`Gespeichert: ${path}`);
        this.load(this.cwd);
      } catch (e) {
        this.say(e.message, true);
      }
    };
    this.editorBox.replaceChildren(
      el('div.row', {}, el('strong', {}, path), el('span.spacer'),
        el('button.small.primary', { type: 'button', className: 'editor-save', onclick: save }, 'Speichern'),
        el('button.small', { type: 'button', className: 'editor-close', onclick: () => { this.editorBox.hidden = true; } }, 'Schließen')),
      area);
    this.editorBox.hidden = false;
    area.focus();
  }

  async mkdir() {
    const name = await promptDialog('Neuer Ordner', 'Name', '', 'Anlegen');
    if (!name) return;
    await this.act(() => this.ssh.sftpMkdir({ sessionId: this.sid, path: joinPath(this.cwd, name) }));
  }

  async rename(entry, path) {
    const name = await promptDialog('Umbenennen', 'Neuer Name', entry.name, 'Umbenennen');
    if (!name || name === entry.name) return;
    await this.act(() => this.ssh.sftpRename({ sessionId: this.sid, from: path, to: joinPath(this.cwd, name) }));
  }

  async remove(entry, path) {
    const what = entry.type === 'dir' ? 'den Ordner' : 'die Datei';
    if (!(await confirmDialog('Löschen', `Soll ${what} „${entry.name}“ wirklich gelöscht werden?`, 'Löschen', true))) return;
    await this.act(() => this.ssh.sftpDelete({ sessionId: this.sid, path, isDir: entry.type === 'dir' }));
  }

  async act(work) {
    try {
      await work();
      await this.load(this.cwd);
    } catch (e) {
      this.say(e.message, true);
    }
  }

  // Picks one file through the host's chooser and uploads it into the current folder.
  async upload() {
    try {
      const picked = await this.app.plugins.FilePicker.pickFile();
      if (picked.path) await this.startUploads([picked.path]);
    } catch (e) {
      this.say(e.message, true);
    }
  }

  // Dropped files: each goes to the host as a pick of its own, then up.
  async uploadFiles(files) {
    const paths = [];
    for (const file of files) {
      this.app.chooser.prepare(file);
      const picked = await this.app.plugins.FilePicker.pickFile();
      if (picked.path) paths.push(picked.path);
    }
    if (paths.length) await this.startUploads(paths);
  }

  async startUploads(localPaths, overwrite = false) {
    const remoteDir = this.cwd;
    const result = await this.ssh.sftpUpload({ sessionId: this.sid, remoteDir, localPaths, overwrite });
    result.transferIds.forEach((id, i) => this.app.transfers.add(id, 'upload', localPaths[i] || '', {
      sessionId: this.sid,
      onDone: () => this.load(this.cwd),
    }));
    if (result.conflicts.length) {
      const names = result.conflicts.map((p) => p.split('/').pop()).join(', ');
      if (await confirmDialog('Datei vorhanden', `Auf dem Server gibt es schon: ${names}. Überschreiben?`, 'Überschreiben', true)) {
        await this.startUploads(result.conflicts, true);
      }
    }
  }

  async download(remotePaths, overwrite = false) {
    try {
      const { dir } = await this.app.plugins.FilePicker.downloadDir();
      const result = await this.ssh.sftpDownload({ sessionId: this.sid, localDir: dir, remotePaths, overwrite });
      result.transferIds.forEach((id, i) => this.app.transfers.add(id, 'download', remotePaths[i] || '', {
        sessionId: this.sid,
        localPath: joinPath(dir, (remotePaths[i] || '').split('/').pop()),
      }));
      if (result.conflicts.length) {
        const names = result.conflicts.map((p) => p.split('/').pop()).join(', ');
        if (await confirmDialog('Datei vorhanden', `In den Downloads gibt es schon: ${names}. Überschreiben?`, 'Überschreiben', true)) {
          await this.download(result.conflicts, true);
        }
      }
    } catch (e) {
      this.say(e.message, true);
    }
  }

  async run(command) {
    if (!command.trim()) return;
    this.commandOut.hidden = false;
    this.commandOut.textContent = `$ ${command}\n…`;
    try {
      const result = await this.ssh.exec({ sessionId: this.sid, command });
      this.commandOut.textContent = `$ ${command}\n${result.stdout}${result.stderr ? `\n[stderr]\n${result.stderr}` : ''}\n[Exit-Code: ${result.code === null ? '–' : result.code}]`;
    } catch (e) {
      this.commandOut.textContent = `$ ${command}\n${e.message}`;
    }
  }
}
