// "Befehl ausführen": one command through exec beside the shell, its output, its exit code, and
// a note when the host's limit of 256 KiB per stream cut the output. Used on the page's thread only.
import { el } from './util.js';
import { Action, errorNode } from './errors.js';

// The host keeps this many bytes of each stream and drops the rest without a mark.
export const EXEC_LIMIT = 262144;

const reachedLimit = (text) => new TextEncoder().encode(text).length >= EXEC_LIMIT;

export class CommandBox {
  // host: ssh(), sid
  constructor(host) {
    this.host = host;
    const command = el('input', { name: 'command', placeholder: 'Befehl, z. B. ls -la', autocomplete: 'off' });
    this.out = el('pre.command-out', { hidden: true });
    this.note = el('p.command-note', { hidden: true, role: 'status' });
    this.button = el('button.small', { type: 'submit' }, 'Ausführen');
    // Each run's number: an answer of a run that a newer one replaced is not shown.
    this.runs = 0;
    this.form = el('form.command', { onsubmit: (event) => {
      event.preventDefault();
      this.run(command.value);
    } }, el('label.field', {}, el('span', {}, 'Befehl ausführen'), command),
    this.button);
    this.nodes = [this.form, this.out, this.note];
  }

  // The box says whether its latest run still waits for its answer.
  showRunning(running) {
    this.form.dataset.running = String(running);
    this.out.setAttribute('aria-busy', String(running));
    this.button.textContent = running ? 'Läuft…' : 'Ausführen';
    this.button.title = running ? 'Ein neuer Befehl ersetzt die Anzeige des laufenden' : '';
  }

  async run(command) {
    if (!command.trim()) return;
    const run = ++this.runs;
    this.out.hidden = false;
    this.note.hidden = true;
    this.out.textContent = `$ ${command}\nLäuft…`;
    this.showRunning(true);
    let result;
    try {
      result = await this.host.ssh().exec({ sessionId: this.host.sid, command });
    } catch (e) {
      if (run !== this.runs) return;
      this.showRunning(false);
      this.out.replaceChildren(`$ ${command}\n`, errorNode(e, Action.exec));
      return;
    }
    if (run !== this.runs) return;
    this.showRunning(false);
    const code = result.code === null ? '–' : result.code;
    this.out.textContent = `$ ${command}\n${result.stdout}${result.stderr ? `\n[stderr]\n${result.stderr}` : ''}\n[Exit-Code: ${code}]`;
    const cut = [reachedLimit(result.stdout) ? 'Ausgabe' : null, reachedLimit(result.stderr) ? 'Fehlerausgabe' : null]
      .filter(Boolean);
    if (cut.length) {
      this.note.textContent = `Die ${cut.join(' und die ')} hat die Grenze von 256 KiB erreicht: ` +
        'alles danach wurde nicht übertragen. Für mehr die Ausgabe in eine Datei umleiten und diese herunterladen.';
      this.note.hidden = false;
    }
  }
}
