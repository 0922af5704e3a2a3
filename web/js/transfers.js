// The transfers panel: every upload and download with progress, speed, cancel and its result;
// a finished download is offered to the browser. A file on its way from the browser to the host
// (the first leg of an upload) has a row of its own while it goes, and keeps it when that fails.
import { el, formatSize } from './util.js';
import { Action, errorNode, toastOnFailure } from './errors.js';

export class TransfersPanel {
  constructor(app, root) {
    this.app = app;
    this.root = root;
    this.items = new Map();  // transfer id -> item
    this.list = el('ul.transfer-list');
    this.empty = el('p.muted', {}, 'Keine Übertragungen.');
    root.replaceChildren(el('h2', {}, 'Übertragungen'), this.empty, this.list);
    this.staged = 0;
    app.chooser.onUpload((file) => this.stage(file));
  }

  // The browser hands `file` to the host: a row for that leg, gone once the host has it.
  stage(file) {
    const id = `local-${++this.staged}`;
    this.add(id, 'upload', file.name, { local: true });
    const item = this.items.get(id);
    item.cancel.remove();
    item.info.textContent = 'Übergabe an Velnor…';
    return {
      progress: (sent, total) => this.onProgress({ transferId: id, transferred: sent, total }, 'Übergabe an Velnor: '),
      done: () => {
        item.node.remove();
        this.items.delete(id);
        this.empty.hidden = this.items.size > 0;
        this.app.noteTransfers();
      },
      failed: (error) => this.onDone({ transferId: id, ok: false, error }),
    };
  }

  // A transfer that could not even start (the session gone, the host gone): a failed row for it.
  addFailed(direction, path, error) {
    const id = `local-${++this.staged}`;
    this.add(id, direction, path, { local: true });
    this.onDone({ transferId: id, ok: false, error });
  }

  add(id, direction, path, extra = {}) {
    const name = path.split('/').pop();
    const bar = el('progress', { max: 1, value: 0 });
    const info = el('span.transfer-info', {}, 'Startet…');
    const cancel = el('button.small', { type: 'button', className: 'transfer-cancel', onclick: () => this.cancel(id) }, 'Abbrechen');
    const node = el('li.transfer', { dataset: { id, direction, state: 'running' } },
      el('span.transfer-name', {}, `${direction === 'upload' ? '↑' : '↓'} ${name}`), bar, info, cancel);
    const item = Object.assign({ id, direction, name, node, bar, info, cancel, started: performance.now(),
      transferred: 0, total: 0 }, extra);
    // Events may come before the start call's answer: keep what arrived.
    const early = this.items.get(id);
    this.items.set(id, item);
    this.list.prepend(node);
    this.empty.hidden = true;
    if (early && early.progress) this.onProgress(early.progress);
    if (early && early.done) this.onDone(early.done);
    this.app.noteTransfers();
  }

  cancel(id) {
    const item = this.items.get(id);
    if (item) this.app.plugins.Ssh.sftpCancel({ sessionId: item.sessionId, transferId: id }).catch(toastOnFailure(this.app));
  }

  onProgress(data, prefix = '') {
    const item = this.items.get(data.transferId);
    if (!item || !item.node) {
      this.items.set(data.transferId, Object.assign(item || {}, { progress: data }));
      return;
    }
    item.transferred = data.transferred;
    item.total = data.total;
    const seconds = (performance.now() - item.started) / 1000;
    const speed = seconds > 0 ? data.transferred / seconds : 0;
    if (data.total > 0) item.bar.value = data.transferred / data.total;
    else item.bar.removeAttribute('value');
    item.info.textContent = `${prefix}${formatSize(data.transferred)}${data.total ? ` von ${formatSize(data.total)}` : ''} · ${formatSize(speed)}/s`;
  }

  async onDone(data) {
    const item = this.items.get(data.transferId);
    if (!item || !item.node) {
      this.items.set(data.transferId, Object.assign(item || {}, { done: data }));
      return;
    }
    item.cancel.remove();
    item.node.dataset.state = data.ok ? 'done' : data.cancelled ? 'cancelled' : 'failed';
    this.app.noteTransfers();
    if (!data.ok) {
      const action = item.direction === 'upload' ? Action.upload : Action.download;
      item.info.replaceChildren(errorNode(data.error, action),
        item.transferred && !data.cancelled ? el('span.muted', {}, ` ${formatSize(item.transferred)} waren übertragen.`) : '');
      if (item.onFailed) item.onFailed(data.error);
      return;
    }
    item.bar.value = 1;
    item.info.textContent = `Fertig · ${formatSize(item.transferred)}`;
    if (item.onDone) item.onDone();
    if (item.direction === 'download' && item.localPath) await this.offer(item);
  }

  // The file is in the downloads folder: say where on this machine, and hand it to the browser.
  // (The plugin's location text describes a phone's Files app; the path is the real place.)
  async offer(item) {
    try {
      await this.app.plugins.FilePicker.publishDownload({ path: item.localPath });
      const name = item.localPath.split('/').pop();
      const link = el('a.download-link', { href: this.app.bridge.downloadUrl(name), download: name }, 'Im Browser speichern');
      item.info.replaceChildren('Fertig · gespeichert unter ', el('code.download-path', {}, item.localPath), ' · ', link);
      link.click();
    } catch (e) {
      item.info.replaceChildren(errorNode(e, Action.download));
    }
  }
}
