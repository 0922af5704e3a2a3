// The page's side of the Velnor bridge: plugin calls as promises, events as listeners, the state
// of the link, and the host's own frames (a pick of a file and its upload). The WebSocket comes
// back by itself when the host has gone and returns; listeners survive that, pending calls are
// rejected. What the page shows for any of it lives in the page's modules, not here.
// Protocol: docs/protocol.md.

const LOST = 'Verbindung zum Host getrennt.';
const tokenFromHash = () => new URLSearchParams(location.hash.slice(1)).get('token') || '';

class VelnorBridge {
  constructor() {
    this.token = tokenFromHash();
    this.plugins = {};
    this.nextId = 1;
    this.pending = new Map();      // call id -> {resolve, reject}
    // plugin -> event -> array of functions. An array is replaced, never changed, when a listener
    // comes or goes: an event (terminal output, the hot path) is dispatched over it as it is,
    // without a copy or a key string per frame, and a listener added by a listener waits for the
    // next event.
    this.listeners = new Map();
    this.sceneListeners = new Set();
    this.stateListeners = new Set();
    this.pickListeners = new Set();
    this.everConnected = false;
    this.retryMs = 250;
    this.ready = new Promise((resolve, reject) => {
      this.resolveReady = resolve;
      this.rejectReady = reject;
    });
  }

  // Resolves with the plugins at the first hello; rejects when the very first attempt fails.
  connect() {
    this.open();
    return this.ready;
  }

  open() {
    const url = `ws://${location.host}/bridge?token=${encodeURIComponent(this.token)}`;
    const ws = new WebSocket(url);
    this.ws = ws;
    ws.onmessage = (message) => this.onFrame(message.data);
    ws.onclose = () => {
      if (this.ws !== ws) return;
      const error = new Error(LOST);
      for (const { reject } of this.pending.values()) reject(error);
      this.pending.clear();
      if (!this.everConnected) {
        this.rejectReady(error);
        return;
      }
      if (this.helloSeen) this.notifyState('lost');
      this.helloSeen = false;
      // Back off up to 3 s: a restarted host is found quickly, a gone one costs little.
      this.retryTimer = setTimeout(() => {
        this.retryTimer = 0;
        this.retry();
      }, this.retryMs);
      this.retryMs = Math.min(this.retryMs * 2, 3000);
    };
  }

  // A host that refuses this page's token was started anew: its token is another one, which only
  // its printed address carries.
  async retry() {
    if ((await this.checkToken()) === 'refused' && !this.restartSeen) {
      this.restartSeen = true;
      this.notifyState('restarted');
    }
    this.open();
  }

  // What the host says of this page's token: 'refused' (it runs with another), 'unreachable'
  // (no host answers), or 'other'.
  async checkToken() {
    try {
      const response = await fetch(`/check?token=${encodeURIComponent(this.token)}`, { cache: 'no-store' });
      return response.status === 403 ? 'refused' : 'other';
    } catch {
      return 'unreachable';
    }
  }

  // The address pasted anew after a restart changes only its #token part, and the browser loads
  // nothing: a page that never got in starts over with it, one that lost its host tries it now.
  // A working link keeps the token it has.
  onAddressChanged() {
    const token = tokenFromHash();
    if (token === this.token) return;
    if (!this.everConnected) {
      location.reload();
      return;
    }
    if (this.connected) return;
    this.token = token;
    this.retryMs = 250;
    if (this.retryTimer) {
      clearTimeout(this.retryTimer);
      this.retryTimer = 0;
      this.retry();
    }
  }

  // Why the very first connect failed: 'missing' (the address has no token), 'query' (it has one
  // after "?" instead of "#"), 'refused' (the host runs and knows another token), 'unreachable'
  // (no host answers), or 'other'.
  async whyRefused() {
    if (!this.token) return new URLSearchParams(location.search).has('token') ? 'query' : 'missing';
    return this.checkToken();
  }

  // State changes of the link to the host: 'ready' (hello, also after a return) and 'lost'.
  onState(fn) {
    this.stateListeners.add(fn);
    return () => this.stateListeners.delete(fn);
  }

  notifyState(state) {
    for (const fn of [...this.stateListeners]) fn(state);
  }

  get connected() {
    return Boolean(this.ws && this.ws.readyState === WebSocket.OPEN && this.helloSeen);
  }

  // Calls plugin.method with an options object; resolves with the data, rejects with Error(message).
  call(plugin, method, options = {}) {
    return new Promise((resolve, reject) => {
      if (!this.ws || this.ws.readyState !== WebSocket.OPEN) {
        reject(new Error(LOST));
        return;
      }
      const id = this.nextId++;
      this.pending.set(id, { resolve, reject });
      this.send({ type: 'call', id, plugin, method, options });
    });
  }

  // Listens to plugin's event; returns a function that removes the listener.
  addListener(plugin, event, fn) {
    let events = this.listeners.get(plugin);
    if (!events) this.listeners.set(plugin, events = new Map());
    const current = events.get(event) || [];
    if (!current.includes(fn)) events.set(event, [...current, fn]);
    return () => events.set(event, (events.get(event) || []).filter((other) => other !== fn));
  }

  // Scene events: willConnect {urls}, openUrl {url}, continueActivity {activity}.
  onScene(fn) {
    this.sceneListeners.add(fn);
    return () => this.sceneListeners.delete(fn);
  }

  // A continued user activity for the scene, passed to the bridge as it is.
  continueActivity(fields) {
    this.send(Object.assign({}, fields, { type: 'activity' }));
  }

  send(frame) {
    this.ws.send(JSON.stringify(frame));
  }

  onFrame(text) {
    let frame;
    try {
      frame = JSON.parse(text);
    } catch {
      return;
    }
    switch (frame.type) {
      case 'hello':
        for (const p of frame.plugins) this.plugins[p.jsName] = this.makeProxy(p);
        this.helloSeen = true;
        this.restartSeen = false;
        this.retryMs = 250;
        if (!this.everConnected) {
          this.everConnected = true;
          this.resolveReady(this.plugins);
        }
        this.notifyState('ready');
        break;
      case 'resolve':
      case 'reject': {
        const waiting = this.pending.get(frame.id);
        if (!waiting) break;  // an answer without its call (e.g. an oversized frame's)
        this.pending.delete(frame.id);
        if (frame.type === 'resolve') waiting.resolve(frame.data || {});
        else waiting.reject(new Error(frame.message));
        break;
      }
      case 'event': {
        const fns = this.listeners.get(frame.plugin)?.get(frame.event);
        if (fns) for (let i = 0; i < fns.length; i++) fns[i](frame.data);
        break;
      }
      case 'scene':
        for (const fn of [...this.sceneListeners]) fn(frame);
        break;
      case 'pickFile':
        this.onPickFile(frame.id);
        break;
      default:
        break;
    }
  }

  makeProxy(entry) {
    const proxy = {};
    for (const method of entry.methods) {
      proxy[method] = (options = {}) => this.call(entry.jsName, method, options);
    }
    proxy.addListener = (event, fn) => this.addListener(entry.jsName, event, fn);
    return proxy;
  }

  // The host asks for one file: the page's chooser answers with upload() or cancelPick(). A newer
  // pick replaces an older one (the host no longer takes a file for it).
  onPick(fn) {
    this.pickListeners.add(fn);
    return () => this.pickListeners.delete(fn);
  }

  onPickFile(id) {
    // Without a chooser nobody would ever answer, and the plugin's call would wait for good.
    if (this.pickListeners.size === 0) return this.cancelPick(id);
    for (const fn of [...this.pickListeners]) fn(id);
  }

  cancelPick(id) {
    if (this.ws && this.ws.readyState === WebSocket.OPEN) this.send({ type: 'pickCancel', id });
  }

  // The file for pick `id`, sent as the body of the upload; `onProgress(sent, total)` follows it.
  // Rejects with an Error whose `status` is the host's answer (0: none came) and `hostText` its
  // body, when the host did not take the file.
  upload(id, file, onProgress = null) {
    const url = `/upload?token=${encodeURIComponent(this.token)}&pick=${id}`;
    return new Promise((resolve, reject) => {
      const request = new XMLHttpRequest();
      request.open('POST', url);
      request.setRequestHeader('X-Velnor-File-Name', encodeURIComponent(file.name));
      if (onProgress) request.upload.onprogress = (event) => onProgress(event.loaded, event.total || file.size);
      const fail = (status, hostText) => {
        const error = new Error(`upload failed: ${status || 'no answer'}`);
        error.status = status;
        error.hostText = hostText;
        reject(error);
      };
      request.onload = () => {
        if (request.status >= 200 && request.status < 300) resolve();
        else fail(request.status, String(request.responseText || '').trim());
      };
      request.onerror = () => fail(0, LOST);
      request.onabort = () => fail(0, 'abgebrochen');
      request.send(file);
    });
  }

  // The address under which the browser fetches a finished download (a plain name in Downloads).
  downloadUrl(name) {
    return `/download?token=${encodeURIComponent(this.token)}&name=${encodeURIComponent(name)}`;
  }
}

export const Velnor = new VelnorBridge();
window.addEventListener('hashchange', () => Velnor.onAddressChanged());
// Also on window, for tests and the browser's console.
window.Velnor = Velnor;
