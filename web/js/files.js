// The files of one session: the toolbar and path (always in view), the listing (files-list.js),
// the editor (editor.js), folder work, uploads and downloads (through the transfers panel), and a
// box that runs one command (command.js). Failures are worded by errors.js and shown here.
import { el, joinPath, nameProblem, parentPath, shownName } from './util.js';
import { confirmDialog, promptDialog } from './dialog.js';
import { Action, PageError, errorNode, explain, withName } from './errors.js';
import { FilesList } from './files-list.js';
import { Editor } from './editor.js';
import { CommandBox } from './command.js';

export class FilesPanel {
  constructor(app, session, root) {
    this.app = app;
    this.session = session;
    this.root = root;
    this.cwd = null;  // null until the first listing: then the shell's folder or the home folder
    this.crumbs = el('nav.crumbs', { 'aria-label': 'Pfad' });
    this.message = el('p.files-message', { role: 'status' });
    this.list = new FilesList({
      open: (entry) => this.openEntry(entry),
      download: (entries) => this.download(entries.map((e) => this.pathOf(e))),
      rename: (entry) => this.rename(entry),
      remove: (entries) => this.remove(entries),
      selected: (entries) => this.noteSelection(entries),
    });
    const host = { ssh: () => this.ssh, sid: this.sid, say: (text, error) => this.say(text, error),
      saved: () => this.load(this.cwd, true), connected: () => this.session.running };
    this.editor = new Editor(host);
    this.command = new CommandBox(host);
    this.filter = el('input.files-filter', { type: 'search', placeholder: 'Filtern', 'aria-label': 'Einträge filtern',
      oninput: () => this.list.setFilter(this.filter.value) });
    this.selectionCount = el('span.selection-count');
    this.selectionBar = el('span.selection-bar', { hidden: true }, this.selectionCount,
      el('button.small', { type: 'button', className: 'selection-download', onclick: () => this.downloadSelected() }, 'Herunterladen'),
      el('button.small.danger', { type: 'button', className: 'selection-delete', onclick: () => this.remove(this.list.selected) }, 'Löschen'));
    const tool = (className, text, onclick, title) => el('button.small', { type: 'button', className, onclick, title }, text);
    this.drop = el('div.drop-zone', {}, this.list.node);
    this.root.replaceChildren(
      el('div.files-head', {},
        el('div.files-toolbar', {},
          tool('files-up', 'Hoch', () => this.up()),
          tool('files-refresh', 'Aktualisieren', () => this.load(this.cwd || '.', true)),
          tool('files-goto', 'Pfad…', () => this.goTo(), 'Einen Ordner über seinen Pfad öffnen'),
          tool('files-here', 'hier', () => this.openShellFolder(true), 'Der Ordner, in dem die Shell gerade steht'),
          tool('files-mkdir', 'Neuer Ordner', () => this.mkdir()),
          tool('files-upload', 'Hochladen…', () => this.upload())),
        this.crumbs,
        el('div.files-filter-row', {}, this.filter, this.selectionBar),
        this.message),
      this.drop, this.editor.node, ...this.command.nodes);
    // Ctrl+S saves the editor's file wherever in the files view the focus is (the list, the
    // filter), not the browser's "save page".
    this.root.addEventListener('keydown', (event) => {
      const ctrlS = (event.ctrlKey || event.metaKey) && !event.altKey && !event.shiftKey && event.key.toLowerCase() === 's';
      if (!ctrlS || event.defaultPrevented || !this.editor.open) return;
      event.preventDefault();
      this.editor.save();
    });
    // Files dropped anywhere on the view go to the listing's folder; other drags (text into the
    // editor) keep the browser's way.
    const carriesFiles = (event) => event.dataTransfer?.types.includes('Files');
    this.root.addEventListener('dragover', (event) => {
      if (!carriesFiles(event)) return;
      event.preventDefault();
      event.dataTransfer.dropEffect = 'copy';
      this.drop.classList.add('dragging');
    });
    this.root.addEventListener('dragleave', (event) => {
      if (!this.root.contains(event.relatedTarget)) this.drop.classList.remove('dragging');
    });
    this.root.addEventListener('drop', (event) => {
      if (!carriesFiles(event)) return;
      event.preventDefault();
      this.drop.classList.remove('dragging');
      this.uploadDropped(event.dataTransfer);
    });
  }

  get ssh() {
    return this.app.plugins.Ssh;
  }

  get sid() {
    return this.session.id;
  }

  pathOf(entry) {
    return joinPath(this.cwd, entry.name);
  }

  open() {
    if (this.cwd === null) this.openShellFolder(false);
    else this.load(this.cwd, true);
  }

  // The folder the shell stands in, as its OSC 7 told the tab; else the home folder, said so when
  // the user asked for the shell's folder.
  openShellFolder(asked) {
    const folder = this.session.cwd;
    if (folder) return this.load(folder);
    return this.load('.').then((ok) => {
      if (ok && asked) {
        this.say('Die Shell hat ihren Ordner nicht mitgeteilt (sie sendet kein OSC 7); gezeigt wird der Home-Ordner.');
      }
    });
  }

  setOffline() {
    this.say('Sitzung nicht verbunden.', true);
  }

  setOnline() {
    if (!this.root.hidden && this.cwd !== null) this.load(this.cwd, true);
  }

  // `what` is a text or a node (an errorNode).
  say(what, error = false) {
    this.message.replaceChildren(what);
    this.message.classList.toggle('error', error);
  }

  fail(error, action) {
    this.say(errorNode(error, action), true);
  }

  // Lists `path`; `again`: the same folder anew (selection and scroll stay). True when listed.
  async load(path, again = false) {
    try {
      this.show(await this.ssh.sftpList({ sessionId: this.sid, path }), again);
      return true;
    } catch (e) {
      this.fail(withName(e, path.split('/').pop()), Action.list);
      return false;
    }
  }

  show(listing, again = false) {
    const same = again && listing.cwd === this.cwd;
    this.cwd = listing.cwd;
    this.renderCrumbs();
    if (!same) {
      this.filter.value = '';
      this.list.setFilter('');
    }
    const odd = this.list.setEntries(listing.entries, same);
    if (odd) {
      this.say(odd === 1 ? 'Der Server hat einen Eintrag mit unmöglichem Namen (leer oder mit „/“) gemeldet; er wird nicht gezeigt.'
        : `Der Server hat ${odd} Einträge mit unmöglichem Namen (leer oder mit „/“) gemeldet; sie werden nicht gezeigt.`, true);
    } else if (this.message.classList.contains('error')) this.say('');  // a success note stays
  }

  openEntry(entry) {
    if (entry.type === 'dir') return this.load(this.pathOf(entry));
    if (entry.type === 'link') return this.openLink(entry);
    return this.edit(this.pathOf(entry));
  }

  // The listing does not say where a link points: listed, it is a folder; else its target is
  // asked for as a file (nothing read), and the editor opens it when there is one.
  async openLink(entry) {
    const path = this.pathOf(entry);
    try {
      this.show(await this.ssh.sftpList({ sessionId: this.sid, path }));
      this.say(`„${shownName(entry.name)}“ ist eine Verknüpfung; gezeigt wird ihr Ziel ${shownName(this.cwd)}.`);
      return true;
    } catch (e) {
      // A folder that may not be read is still a folder.
      if (/^Permission denied/i.test(e?.message || '')) {
        this.fail(e, Action.list);
        return false;
      }
    }
    try {
      await this.ssh.sftpReadFile({ sessionId: this.sid, path, maxBytes: 0 });
    } catch (e) {
      if (/^No such file/i.test(e?.message || '')) {
        this.say(`„${shownName(entry.name)}“ ist eine Verknüpfung, die ins Leere zeigt: ihr Ziel gibt es nicht (mehr).`, true);
        return false;
      }
    }
    return this.edit(path);
  }

  // One folder up, with the folder just left in view and focused: the way back down is one key.
  async up() {
    const from = this.cwd;
    if (!(await this.load(parentPath(from || '.'))) || !from) return;
    this.list.reveal(from.replace(/\/+$/, '').split('/').pop());
  }

  // A path typed in: absolute, or from the home folder ("~/…" or without a leading "/").
  async goTo() {
    const typed = await promptDialog('Pfad öffnen', 'Pfad (z. B. /var/log oder ~/projekt)', this.cwd || '', 'Öffnen');
    if (typed === null || typed.trim() === '') return;
    await this.load(typed.trim().replace(/^~(?=\/|$)/, '.'));
  }

  renderCrumbs() {
    const parts = this.cwd.split('/').filter(Boolean);
    const nodes = [el('button.crumb', { type: 'button', onclick: () => this.load('/') }, '/')];
    parts.forEach((part, i) => {
      const path = `/${parts.slice(0, i + 1).join('/')}`;
      nodes.push(el('button.crumb', { type: 'button', onclick: () => this.load(path) }, shownName(part)), el('span.sep', {}, '/'));
    });
    this.crumbs.replaceChildren(...nodes);
    this.crumbs.title = shownName(this.cwd);
    this.crumbs.scrollLeft = this.crumbs.scrollWidth;
  }

  noteSelection(entries) {
    this.selectionBar.hidden = entries.length === 0;
    this.selectionCount.textContent = `${entries.length} ausgewählt`;
  }

  edit(path) {
    return this.editor.load(path);
  }

  // The editor holds edits not saved yet.
  get unsaved() {
    return this.editor.open && this.editor.dirty;
  }

  async act(work, action) {
    try {
      await work();
      await this.load(this.cwd, true);
      return true;
    } catch (e) {
      this.fail(e, action);
      return false;
    }
  }

  // True when `name` is no name of an entry here (a path, say); the view then says why.
  refused(name) {
    const problem = nameProblem(name);
    if (problem) this.say(problem, true);
    return Boolean(problem);
  }

  async mkdir() {
    const name = await promptDialog('Neuer Ordner', 'Name', '', 'Anlegen');
    if (name === null || this.refused(name)) return;
    await this.act(() => this.ssh.sftpMkdir({ sessionId: this.sid, path: joinPath(this.cwd, name) }), Action.mkdir);
  }

  async rename(entry) {
    const name = await promptDialog('Umbenennen', 'Neuer Name', entry.name, 'Umbenennen');
    if (name === null || name === entry.name || this.refused(name)) return;
    await this.act(() => this.ssh.sftpRename({ sessionId: this.sid, from: this.pathOf(entry), to: joinPath(this.cwd, name) })
      .catch((e) => { throw withName(e, entry.name); }), Action.rename);
  }

  async remove(entries) {
    if (entries.length === 0) return;
    const one = entries[0];
    const what = { dir: 'der Ordner', link: 'die Verknüpfung' }[one.type] || 'die Datei';
    const question = entries.length === 1
      ? `Soll ${what} „${shownName(one.name)}“ wirklich gelöscht werden?${one.type === 'link' ? ' Ihr Ziel bleibt.' : ''}`
      : `Sollen ${entries.length} Einträge wirklich gelöscht werden?`;
    if (!(await confirmDialog('Löschen', question, 'Löschen', true))) return;
    const failed = [];
    for (const entry of entries) {
      const isDir = entry.type === 'dir';
      try {
        await this.ssh.sftpDelete({ sessionId: this.sid, path: this.pathOf(entry), isDir });
      } catch (e) {
        failed.push({ entry, error: withName(e, entry.name), action: isDir ? Action.deleteDir : Action.deleteFile });
      }
    }
    await this.load(this.cwd, true);
    if (failed.length === 1) {
      this.say(el('span', {}, `„${shownName(failed[0].entry.name)}“: `, errorNode(failed[0].error, failed[0].action)), true);
    } else if (failed.length > 1) {
      const texts = failed.map((f) => `${shownName(f.entry.name)}: ${explain(f.error, f.action).text}`);
      this.say(el('span', {}, `${failed.length} Einträge wurden nicht gelöscht. `,
        el('details.error-detail', {}, el('summary', {}, 'Details'), el('code', {}, texts.join('\n')))), true);
    }
  }

  downloadSelected() {
    const files = this.list.selected.filter((e) => e.type !== 'dir');
    if (files.length === 0) return this.say('Ordner lassen sich nicht herunterladen; bitte Dateien auswählen.', true);
    return this.download(files.map((e) => this.pathOf(e)));
  }

  // Picks one file through the host's chooser and uploads it into the current folder.
  async upload() {
    try {
      const picked = await this.app.chooser.pick(() => this.app.plugins.FilePicker.pickFile());
      if (picked.path) await this.startUploads([picked.path]);
      else this.sayUploadFailure(picked.failure);
    } catch (e) {
      this.fail(e, Action.upload);
    }
  }

  // A pick that ended without a file: a failed hand-over to the host says why (a closed chooser
  // says nothing).
  sayUploadFailure(failure, name = '') {
    if (failure) this.say(el('span', {}, name ? `„${name}“: ` : '', errorNode(failure, Action.upload)), true);
  }

  // What was dropped: files go up. A folder, and files that share a name (the folder can hold
  // only one of them), are refused: a sentence here and a failed row each.
  uploadDropped(data) {
    const entries = [...(data.items || [])].map((item) => (item.kind === 'file' ? item.webkitGetAsEntry?.() : null));
    const folders = new Set(entries.filter((entry) => entry?.isDirectory).map((entry) => entry.name));
    const files = [...(data.files || [])].filter((file) => !folders.has(file.name));
    const counts = new Map();
    for (const file of files) counts.set(file.name, (counts.get(file.name) || 0) + 1);
    const refusals = [];
    const refuse = (name, text) => {
      this.app.transfers.addFailed('upload', name, new PageError(text));
      if (!refusals.includes(text)) refusals.push(text);
    };
    for (const name of folders) {
      refuse(name, `„${name}“ ist ein Ordner; Ordner lassen sich nicht hochladen. Bitte die Dateien darin ablegen.`);
    }
    for (const file of files.filter((f) => counts.get(f.name) > 1)) {
      refuse(file.name, `Nicht hochgeladen: mehrere der abgelegten Dateien heißen „${file.name}“, im Ordner kann nur ` +
        'eine so heißen. Bitte einzeln hochladen.');
    }
    if (refusals.length) this.say(refusals.join(' '), true);
    return this.uploadFiles(files.filter((file) => counts.get(file.name) === 1));
  }

  // Dropped files: each goes to the host as a pick of its own, then up.
  async uploadFiles(files) {
    const paths = [];
    try {
      for (const file of files) {
        const picked = await this.app.chooser.pick(() => this.app.plugins.FilePicker.pickFile(), file);
        if (picked.path) paths.push(picked.path);
        else this.sayUploadFailure(picked.failure, file.name);
      }
      if (paths.length) await this.startUploads(paths);
    } catch (e) {
      this.fail(e, Action.upload);
    }
  }

  // Uploads into `remoteDir` (the listing's folder when asked); a failed row can start its
  // file again into the same folder.
  async startUploads(localPaths, overwrite = false, remoteDir = this.cwd) {
    const retry = (path) => () => this.startUploads([path], overwrite, remoteDir).catch((e) => this.fail(e, Action.upload));
    let result;
    try {
      result = await this.ssh.sftpUpload({ sessionId: this.sid, remoteDir, localPaths, overwrite });
    } catch (e) {
      for (const path of localPaths) this.app.transfers.addFailed('upload', path, e, { sessionId: this.sid, retry: retry(path) });
      throw e;
    }
    result.transferIds.forEach((id, i) => this.app.transfers.add(id, 'upload', localPaths[i] || '', {
      sessionId: this.sid,
      retry: retry(localPaths[i] || ''),
      remotePath: joinPath(remoteDir, (localPaths[i] || '').split('/').pop()),
      onDone: () => this.load(this.cwd, true),
      onFailed: (error) => this.say(el('span', {}, `„${(localPaths[i] || '').split('/').pop()}“: `,
        errorNode(error, Action.upload)), true),
    }));
    if (result.conflicts.length) {
      const names = result.conflicts.map((p) => shownName(p.split('/').pop())).join(', ');
      if (await confirmDialog('Datei vorhanden', `Auf dem Server gibt es schon: ${names}. Überschreiben?`, 'Überschreiben', true)) {
        await this.startUploads(result.conflicts, true, remoteDir);
      }
    }
  }

  async download(remotePaths, overwrite = false) {
    const retry = (path) => () => this.download([path], overwrite);
    try {
      const { dir } = await this.app.plugins.FilePicker.downloadDir();
      let result;
      try {
        result = await this.ssh.sftpDownload({ sessionId: this.sid, localDir: dir, remotePaths, overwrite });
      } catch (e) {
        for (const path of remotePaths) this.app.transfers.addFailed('download', path, e, { sessionId: this.sid, retry: retry(path) });
        throw e;
      }
      result.transferIds.forEach((id, i) => this.app.transfers.add(id, 'download', remotePaths[i] || '', {
        sessionId: this.sid,
        retry: retry(remotePaths[i] || ''),
        localPath: joinPath(dir, (remotePaths[i] || '').split('/').pop()),
        onFailed: (error) => {
          const name = (remotePaths[i] || '').split('/').pop();
          this.say(el('span', {}, `„${shownName(name)}“: `, errorNode(withName(error, name), Action.download)), true);
        },
      }));
      if (result.conflicts.length) {
        const names = result.conflicts.map((p) => shownName(p.split('/').pop())).join(', ');
        if (await confirmDialog('Datei vorhanden', `In den Downloads gibt es schon: ${names}. Überschreiben?`, 'Überschreiben', true)) {
          await this.download(result.conflicts, true);
        }
      }
    } catch (e) {
      this.fail(e, Action.download);
    }
  }
}
