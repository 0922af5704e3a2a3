// The transfers panel: every upload and download with progress, speed (or that it stalls),
// cancel and its result; a finished download is offered to the browser. A file on its way from
// the browser to the host (the first leg of an upload) has a row of its own while it goes, and
// keeps it when that fails. Transfers of a session the user ends read as cancelled. A failed row
// whose start is known (`retry`) offers to start it again.
import { el, formatSize, shownName } from './util.js';
import { Action, PageError, endedWithSession, errorNode, ignoreBecause, toastOnFailure } from './errors.js';

// No event of a transfer comes after its host went away: its row ends with this.
const HOST_GONE = 'Der Velnor-Host ist nicht mehr erreichbar; die Übertragung wurde abgebrochen.';
// An upload writes NAME + this beside its target (docs/protocol.md).
const PART_SUFFIX = '.velnor-part';
const LEFTOVER_GONE = ignoreBecause('a leftover part file that cannot be removed is what the user saw before');

// After this long without progress a row says it stalls instead of showing its last speed.
export const STALLED_MS = 3000;

export class TransfersPanel {
  constructor(app, root) {
    this.app = app;
    this.root = root;
    this.items = new Map();  // transfer id -> item
    this.list = el('ul.transfer-list');
    this.empty = el('p.muted', {}, 'Keine Übertragungen.');
    root.replaceChildren(el('h2', {}, 'Übertragungen'), this.empty, this.list);
    this.staged = 0;
    this.watch = null;  // the timer that finds stalled rows, while any row runs
    app.chooser.onUpload((file) => this.stage(file));
  }

  // The running transfers of session `sessionId`.
  running(sessionId) {
    return [...this.items.values()].filter((item) => item.node?.dataset.state === 'running' && item.sessionId === sessionId);
  }

  // What ending session `sessionId` does to its running transfers: a sentence, or ''.
  abortNote(sessionId) {
    const count = this.running(sessionId).length;
    if (count === 0) return '';
    return count === 1 ? 'Die laufende Übertragung wird abgebrochen.' : `Die ${count} laufenden Übertragungen werden abgebrochen.`;
  }

  // The user ends the session: whatever its running transfers end with reads as cancelled.
  sessionEnding(sessionId) {
    for (const item of this.running(sessionId)) item.ending = true;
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
  addFailed(direction, path, error, extra = {}) {
    const id = `local-${++this.staged}`;
    this.add(id, direction, path, Object.assign({ local: true }, extra));
    this.onDone({ transferId: id, ok: false, error });
  }

  // The host went away: its transfers ended with it, and no event of theirs will come.
  hostLost() {
    for (const item of [...this.items.values()]) {
      if (item.node?.dataset.state === 'running' && item.sessionId) {
        this.onDone({ transferId: item.id, ok: false, error: new PageError(HOST_GONE) });
      }
    }
  }

  // The session runs again: the part files its failed uploads may have left (their connection
  // broke off, so the host could not remove them) are removed. Only unfinished ones: a part that
  // got every byte may be the only copy (its old target already gone). `removed()` follows when
  // any went.
  async clearLeftovers(sessionId, removed) {
    const leftovers = [...this.items.values()].filter((item) => item.sessionId === sessionId && item.remotePath &&
      item.node?.dataset.state === 'failed' && !item.leftoverGone && item.transferred < item.total);
    const busy = new Set(this.running(sessionId).map((item) => item.remotePath));
    let any = false;
    for (const item of leftovers) {
      item.leftoverGone = true;
      if (busy.has(item.remotePath)) continue;  // tried again already: that upload owns the part now
      try {
        await this.app.plugins.Ssh.sftpDelete({ sessionId, path: item.remotePath + PART_SUFFIX, isDir: false });
        any = true;
      } catch (e) {
        LEFTOVER_GONE(e);
      }
    }
    if (any) removed();
  }

  // "Erneut versuchen": the failed row goes, the transfer starts anew as a row of its own once
  // its session runs again.
  retry(item) {
    const session = this.app.sessions.get(item.sessionId);
    const action = item.direction === 'upload' ? Action.upload : Action.download;
    if (!session) {
      item.node.querySelector('.transfer-retry')?.remove();
      item.info.replaceChildren(errorNode(new PageError('Der Tab dieser Sitzung ist geschlossen. Bitte in einer neuen ' +
        'Sitzung noch einmal übertragen.'), action));
      return;
    }
    if (!session.running) {
      item.info.replaceChildren(errorNode(new PageError('Die Sitzung ist nicht verbunden. Bitte zuerst neu verbinden, ' +
        'dann erneut versuchen.'), action));
      return;
    }
    item.node.remove();
    this.items.delete(item.id);
    this.empty.hidden = this.items.size > 0;
    item.retry();
  }

  add(id, direction, path, extra = {}) {
    const name = path.split('/').pop();
    const bar = el('progress', { max: 1, value: 0 });
    const info = el('span.transfer-info', {}, 'Startet…');
    const cancel = el('button.small', { type: 'button', className: 'transfer-cancel', onclick: () => this.cancel(id) }, 'Abbrechen');
    const node = el('li.transfer', { dataset: { id, direction, state: 'running' } },
      el('span.transfer-name', { title: shownName(path) }, `${direction === 'upload' ? '↑' : '↓'} ${shownName(name)}`), bar, info, cancel);
    const item = Object.assign({ id, direction, name, node, bar, info, cancel, started: performance.now(),
      transferred: 0, total: 0, prefix: '', movedAt: 0 }, extra);
    // Events may come before the start call's answer: keep what arrived.
    const early = this.items.get(id);
    this.items.set(id, item);
    this.list.prepend(node);
    this.empty.hidden = true;
    if (early && early.progress) this.onProgress(early.progress);
    if (early && early.done) this.onDone(early.done);
    this.app.noteTransfers();
    this.watchStalls();
  }

  // Checks the running rows every second while there are any.
  watchStalls() {
    if (this.watch) return;
    this.watch = setInterval(() => {
      const running = [...this.items.values()].filter((item) => item.node?.dataset.state === 'running');
      for (const item of running) this.showProgress(item);
      if (running.length === 0) {
        clearInterval(this.watch);
        this.watch = null;
      }
    }, 1000);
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
    // Only bytes that moved count as progress.
    if (!item.movedAt || data.transferred !== item.transferred) item.movedAt = performance.now();
    item.transferred = data.transferred;
    item.total = data.total;
    item.prefix = prefix;
    if (data.total > 0) item.bar.value = data.transferred / data.total;
    else item.bar.removeAttribute('value');
    this.showProgress(item);
  }

  // How far, and how fast; a row without progress for a while says it stalls instead.
  showProgress(item) {
    if (!item.movedAt) return;  // no progress yet: "Startet…"
    const now = performance.now();
    const still = now - item.movedAt;
    const stalled = still >= STALLED_MS;
    const seconds = (item.movedAt - item.started) / 1000;
    const speed = seconds > 0 ? item.transferred / seconds : 0;
    item.node.dataset.stalled = String(stalled);
    item.info.textContent = `${item.prefix}${formatSize(item.transferred)}${item.total ? ` von ${formatSize(item.total)}` : ''} · ` +
      (stalled ? `stockt, seit ${Math.floor(still / 1000)} s keine Daten` : `${formatSize(speed)}/s`);
  }

  async onDone(data) {
    const item = this.items.get(data.transferId);
    if (!item || !item.node) {
      this.items.set(data.transferId, Object.assign(item || {}, { done: data }));
      return;
    }
    item.cancel.remove();
    // Ended with its session by the user: whatever broke off is no failure.
    const cancelled = data.cancelled || (!data.ok && item.ending);
    item.node.dataset.state = data.ok ? 'done' : cancelled ? 'cancelled' : 'failed';
    delete item.node.dataset.stalled;
    this.app.noteTransfers();
    if (!data.ok) {
      const action = item.direction === 'upload' ? Action.upload : Action.download;
      const error = item.ending ? endedWithSession(data.error) : data.error;
      item.info.replaceChildren(errorNode(error, action),
        item.transferred && !cancelled ? el('span.muted', {}, ` ${formatSize(item.transferred)} waren übertragen.`) : '');
      if (!cancelled && item.retry) {
        item.node.append(el('button.small', { type: 'button', className: 'transfer-retry', onclick: () => this.retry(item) },
          'Erneut versuchen'));
      }
      if (item.onFailed) item.onFailed(error);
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
      const path = el('code.download-path', {}, shownName(item.localPath));
      // The host hands the browser plain names only; a file with a control character stays put.
      // eslint-disable-next-line no-control-regex
      if (/[\u0000-\u001f\u007f]/.test(name)) {
        item.info.replaceChildren('Fertig · gespeichert unter ', path, ' · ', el('span.muted', {},
          'Der Browser kann keine Datei mit Steuerzeichen im Namen übernehmen; sie liegt dort.'));
        return;
      }
      const link = el('a.download-link', { href: this.app.bridge.downloadUrl(name), download: name }, 'Im Browser speichern');
      item.info.replaceChildren('Fertig · gespeichert unter ', path, ' · ', link);
      link.click();
    } catch (e) {
      // Not where it should be: no success to show.
      item.node.dataset.state = 'failed';
      item.info.replaceChildren(errorNode(e, Action.download));
      if (item.onFailed) item.onFailed(e);
    }
  }
}

