// The page's side of the Velnor bridge: plugin calls as promises, events as listeners, and the
// host's own frames (the file chooser). Protocol: docs/protocol.md.
(function (global) {
  'use strict';

  const tokenFromHash = () => new URLSearchParams(location.hash.slice(1)).get('token') || '';

  class VelnorBridge {
    constructor() {
      this.token = tokenFromHash();
      this.plugins = {};
      this.nextId = 1;
      this.pending = new Map();      // call id -> {resolve, reject}
      this.listeners = new Map();    // "Plugin.event" -> Set of functions
      this.sceneListeners = new Set();
      this.picker = null;            // the chooser on screen, if any
      this.ready = new Promise((resolve, reject) => {
        this.resolveReady = resolve;
        this.rejectReady = reject;
      });
    }

    connect() {
      const url = `ws://${location.host}/bridge?token=${encodeURIComponent(this.token)}`;
      this.ws = new WebSocket(url);
      this.ws.onmessage = (message) => this.onFrame(message.data);
      this.ws.onclose = () => {
        const error = new Error('Verbindung zum Host getrennt.');
        for (const { reject } of this.pending.values()) reject(error);
        this.pending.clear();
        this.rejectReady(error);
      };
      return this.ready;
    }

    // Calls plugin.method with an options object; resolves with the data, rejects with Error(message).
    call(plugin, method, options = {}) {
      return new Promise((resolve, reject) => {
        if (!this.ws || this.ws.readyState !== WebSocket.OPEN) {
          reject(new Error('Verbindung zum Host getrennt.'));
          return;
        }
        const id = this.nextId++;
        this.pending.set(id, { resolve, reject });
        this.send({ type: 'call', id, plugin, method, options });
      });
    }

    // Listens to plugin's event; returns a function that removes the listener.
    addListener(plugin, event, fn) {
      const key = `${plugin}.${event}`;
      if (!this.listeners.has(key)) this.listeners.set(key, new Set());
      this.listeners.get(key).add(fn);
      return () => this.listeners.get(key).delete(fn);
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
      } catch (e) {
        return;
      }
      switch (frame.type) {
        case 'hello':
          for (const p of frame.plugins) this.plugins[p.jsName] = this.makeProxy(p);
          this.resolveReady(this.plugins);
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
          const set = this.listeners.get(`${frame.plugin}.${frame.event}`);
          if (set) for (const fn of [...set]) fn(frame.data);
          break;
        }
        case 'scene':
          for (const fn of [...this.sceneListeners]) fn(frame);
          break;
        case 'pickFile':
          this.showPicker(frame.id);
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

    // The host asks for one file: a chooser; the file goes up by HTTP, or the pick is cancelled.
    showPicker(id) {
      if (this.picker) this.picker.remove();  // a newer pick replaces the older one
      const dialog = document.createElement('div');
      dialog.className = 'velnor-picker';
      dialog.dataset.pick = String(id);
      dialog.innerHTML =
        '<div class="velnor-picker-box"><p>Datei wählen</p>' +
        '<input type="file" class="velnor-picker-input">' +
        '<button type="button" class="velnor-picker-cancel">Abbrechen</button></div>';
      const input = dialog.querySelector('input');
      let done = false;
      const close = () => {
        done = true;
        dialog.remove();
        if (this.picker === dialog) this.picker = null;
      };
      const cancel = () => {
        if (done) return;
        close();
        this.send({ type: 'pickCancel', id });
      };
      input.addEventListener('change', () => {
        const file = input.files && input.files[0];
        if (!file) return cancel();
        close();
        this.upload(id, file).catch(() => this.send({ type: 'pickCancel', id }));
      });
      input.addEventListener('cancel', cancel);
      dialog.querySelector('button').addEventListener('click', cancel);
      document.body.appendChild(dialog);
      this.picker = dialog;
      // Straight to the system chooser when the user's click that asked for it is recent.
      if (navigator.userActivation && navigator.userActivation.isActive) input.click();
    }

    async upload(id, file) {
      const url = `/upload?token=${encodeURIComponent(this.token)}&pick=${id}`;
      const response = await fetch(url, {
        method: 'POST',
        headers: { 'X-Velnor-File-Name': encodeURIComponent(file.name) },
        body: file,
      });
      if (!response.ok) throw new Error(`upload failed: ${response.status}`);
    }
  }

  global.Velnor = new VelnorBridge();
})(window);
