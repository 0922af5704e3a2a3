// The file chooser the host asks for (FilePicker.pickFile): a box with the browser's file input,
// the chosen file uploaded for the pick, or the pick cancelled. A file the page already holds
// (dropped onto it) goes up without the box. The host takes a file only for its newest pick, so
// picks made through pick() run one after the other. A failed upload is never dropped: whoever
// watches uploads (the transfers panel) sees it, and the caller of the pick is told why.
import { el } from './util.js';
import { uploadError } from './errors.js';

export class FileChooser {
  constructor(bridge) {
    this.bridge = bridge;
    this.box = null;         // the chooser on screen, if any
    this.prepared = null;    // the file the next pick takes without asking
    this.lastPicked = null;  // the page may read what it picked (a key file)
    this.failure = null;     // the last upload's error, until its pick ends
    this.turn = Promise.resolve();  // the end of the last pick asked for through pick()
    this.watchers = new Set();
    bridge.onPick((id) => this.show(id));
  }

  // `fn(file)` for every upload to the host; it may return {progress(sent, total), done(), failed(error)}.
  onUpload(fn) {
    this.watchers.add(fn);
    return () => this.watchers.delete(fn);
  }

  // Runs `pickFile()` (a call of FilePicker.pickFile) once every pick asked for before has
  // ended: a newer pick would end the hand-over of an older one. `file`: a file the page holds
  // (dropped), sent without the box. Resolves with {path, failure}: the host's path of the file,
  // or null and the failed upload's error (null too when the chooser was closed).
  pick(pickFile, file = null) {
    const turn = this.turn.then(async () => {
      this.prepared = file;
      this.failure = null;
      try {
        const picked = await pickFile();
        return { path: picked.path || null, failure: picked.path ? null : this.failure };
      } finally {
        this.prepared = null;
        this.failure = null;
      }
    });
    // The next pick waits for this one's end, whatever its outcome; the caller hears the outcome.
    this.turn = turn.then(() => {}, () => {});
    return turn;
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
