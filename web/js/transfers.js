// The transfers panel: every upload and download with progress, speed, cancel and its result;
// a finished download is offered to the browser.
import { el, formatSize } from './util.js';

export class TransfersPanel {
  constructor(app, root) {
    this.app = app;
    this.root = root;
    this.items = new Map();  // transfer id -> item
    this.list = el('ul.transfer-list');
    this.empty = el('p.muted', {}, 'Keine Übertragungen.');
    root.replaceChildren(el('h2', {}, 'Übertragungen'), this.empty, this.list);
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
    if (item) this.app.plugins.Ssh.sftpCancel({ sessionId: item.sessionId, transferId: id }).catch(() => {});
  }

  onProgress(data) {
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
    item.info.textContent = `${formatSize(data.transferred)}${data.total ? ` von ${formatSize(data.total)}` : ''} · ${formatSize(speed)}/s`;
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
      item.info.textContent = item.transferred ? `${data.error} (${formatSize(item.transferred)} übertragen)` : data.error;
      return;
    }
    item.bar.value = 1;
    item.info.textContent = `Fertig · ${formatSize(item.transferred)}`;
    if (item.onDone) item.onDone();
    if (item.direction === 'download' && item.localPath) await this.offer(item);
  }

  // The file is in the downloads folder: say where, and hand it to the browser.
  async offer(item) {
    try {
      const { location } = await this.app.plugins.FilePicker.publishDownload({ path: item.localPath });
      const name = item.localPath.split('/').pop();
      const link = el('a.download-link', { href: this.app.bridge.downloadUrl(name), download: name }, 'Im Browser speichern');
      item.info.replaceChildren(`Fertig · ${location} · `, link);
      link.click();
    } catch (e) {
      item.info.textContent = e.message;
    }
  }
}
