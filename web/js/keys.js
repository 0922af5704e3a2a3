// The keys view: a new Ed25519 key pair, its public line shown and copied.
import { el, nameProblem } from './util.js';
import { errorNode } from './errors.js';

// The host keeps of a comment only what a public key line can carry: a sentence saying what it
// made of the one typed, or null when it kept it.
function commentNote(typed, publicKey) {
  const used = publicKey.split(' ').slice(2).join(' ');
  if (used === typed.trim()) return null;
  const rule = 'erlaubt sind Buchstaben A–Z, Ziffern und „@._+-“, höchstens 64 Zeichen';
  return el('p.comment-note', {}, used
    ? `Kommentar angepasst: verwendet wird „${used}“ (${rule}).`
    : `Kommentar weggelassen: „${typed.trim()}“ enthält kein erlaubtes Zeichen (${rule}).`);
}

export class KeysView {
  constructor(app, root) {
    this.app = app;
    const comment = el('input', { name: 'comment', placeholder: 'z. B. ich@laptop', autocomplete: 'off' });
    const fileName = el('input', { name: 'savePath', placeholder: 'id_velnor', autocomplete: 'off' });
    this.result = el('div.key-result', { hidden: true });
    const form = el('form.key-form', { onsubmit: (event) => {
      event.preventDefault();
      this.generate(comment.value, fileName.value);
    } },
    el('h2', {}, 'Schlüssel erzeugen'),
    el('p.muted', {}, 'Ein neues Ed25519-Schlüsselpaar. Der private Schlüssel bleibt im Datenordner (nur für Sie lesbar); ' +
      'den öffentlichen tragen Sie auf dem Server in ~/.ssh/authorized_keys ein.'),
    el('div.row', {},
      el('label.field', {}, el('span', {}, 'Kommentar'), comment),
      el('label.field', {}, el('span', {}, 'Dateiname'), fileName)),
    el('button.primary', { type: 'submit', className: 'generate-key' }, 'Erzeugen'));
    root.replaceChildren(form, this.result);
  }

  async generate(comment, savePath) {
    // Empty: the host's own default name. A path would be cut to its last part by the host.
    const problem = savePath === '' ? null : nameProblem(savePath, '/\\');
    if (problem) {
      this.result.replaceChildren(el('p.error', { role: 'alert' }, problem));
      this.result.hidden = false;
      return;
    }
    try {
      const key = await this.app.plugins.Ssh.generateKey({ type: 'ed25519', comment, savePath });
      const line = el('textarea.public-key', { readOnly: true, rows: 3, spellcheck: false });
      line.value = key.publicKey;
      const copy = el('button.small', { type: 'button', className: 'copy-key', onclick: async () => {
        try {
          await navigator.clipboard.writeText(key.publicKey);
          this.app.toast('Öffentlicher Schlüssel kopiert.');
        } catch {
          line.select();
          this.app.toast('Kopieren nicht erlaubt – bitte markierten Text kopieren.', true);
        }
      } }, 'Kopieren');
      this.result.replaceChildren(
        el('h3', {}, 'Öffentlicher Schlüssel'), line, copy, commentNote(comment, key.publicKey),
        el('p.muted', {}, `Privater Schlüssel: ${key.privateKeyPath}. Für eine Verbindung „Privater Schlüssel“ wählen ` +
          'und diese Datei mit „Schlüsseldatei wählen…“ öffnen.'));
      this.result.hidden = false;
    } catch (e) {
      this.result.replaceChildren(el('p.error', { role: 'alert' }, errorNode(e)));
      this.result.hidden = false;
    }
  }
}
