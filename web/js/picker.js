// The file chooser the host asks for (FilePicker.pickFile): a box with the browser's file input,
// the chosen file uploaded for the pick, or the pick cancelled. A file the page already holds
// (dropped onto it) goes up without the box. A failed upload is never dropped: whoever watches
// uploads (the transfers panel) sees it, and the caller of the pick takes it with takeFailure().
import { el } from './util.js';
import { uploadError } from './errors.js';

export class FileChooser {
  constructor(bridge) {
    this.bridge = bridge;
    this.box = null;         // the chooser on screen, if any
    this.prepared = null;    // the file the next pick takes without asking
    this.lastPicked = null;  // the page may read what it picked (a key file)
    this.failure = null;     // the last upload's error, until its caller takes it
    this.watchers = new Set();
    bridge.onPick((id) => this.show(id));
  }

  // `fn(file)` for every upload to the host; it may return {progress(sent, total), done(), failed(error)}.
  onUpload(fn) {
    this.watchers.add(fn);
    return () => this.watchers.delete(fn);
  }

  // The error of the last pick's upload, once (null when it went up or nothing was picked).
  takeFailure() {
    const failure = this.failure;
    this.failure = null;
    return failure;
  }

  // The next pick takes this file instead of asking (drag and drop).
  prepare(file) {
    this.prepared = file;
  }

  show(id) {
    if (this.box) this.box.remove();  // a newer pick replaces the older one
    if (this.prepared) {
      const file = this.prepared;
      this.prepared = null;
      this.send(id, file);
      return;
    }
    const input = el('input.velnor-picker-input', { type: 'file' });
    const cancelButton = el('button.velnor-picker-cancel', { type: 'button' }, 'Abbrechen');
    const box = el('div.velnor-picker', { dataset: { pick: String(id) } },
      el('div.velnor-picker-box', {}, el('p', {}, 'Datei wählen'), input, cancelButton));
    let done = false;
    const close = () => {
      done = true;
      box.remove();
      if (this.box === box) this.box = null;
    };
    const cancel = () => {
      if (done) return;
      close();
      this.bridge.cancelPick(id);
    };
    input.addEventListener('change', () => {
      const file = input.files && input.files[0];
      if (!file) return cancel();
      close();
      this.send(id, file);
    });
    input.addEventListener('cancel', cancel);
    cancelButton.addEventListener('click', cancel);
    document.body.append(box);
    this.box = box;
    // Straight to the system chooser when the user's click that asked for it is recent.
    if (navigator.userActivation && navigator.userActivation.isActive) input.click();
  }

  async send(id, file) {
    this.lastPicked = file;
    this.failure = null;
    const handles = [...this.watchers].map((fn) => fn(file)).filter(Boolean);
    try {
      await this.bridge.upload(id, file, (sent, total) => handles.forEach((h) => h.progress(sent, total)));
      handles.forEach((h) => h.done());
    } catch (e) {
      const error = e.status === undefined ? e : uploadError(e.status, e.hostText);
      this.failure = error;
      handles.forEach((h) => h.failed(error));
      // The plugin's pick then ends without a file; the failure above says why.
      this.bridge.cancelPick(id);
    }
  }
}
