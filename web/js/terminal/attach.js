// Joins a terminal to its SSH session through the bridge, as a terminal add-on
// (terminal.loadAddon): typing and pastes go to the shell, the shell's output into the terminal,
// the terminal's size to the server. Whether typing may reach the shell is the tab's to say
// (`input`); the add-on knows nothing of tabs or states. Used on the page's thread only.
import { base64ToBytes } from '../util.js';
import { ignoreBecause } from '../errors.js';

const SESSION_ENDED = ignoreBecause('a key or size for a session that has just ended; its status line says how it ended');

export class SshAttachAddon {
  constructor(bridge, sessionId) {
    this.bridge = bridge;
    this.sessionId = sessionId;
    this.input = false;
    this.terminal = null;
    this.subscriptions = [];
  }

  activate(terminal) {
    this.terminal = terminal;
    const stopOutput = this.bridge.addListener('Ssh', 'termData', (event) => {
      if (event.sessionId === this.sessionId) this.onTermData(event);
    });
    this.subscriptions.push(
      terminal.onData((data) => {
        if (this.input) this.send('write', { data });
      }),
      terminal.onResize(({ cols, rows }) => this.send('resize', { cols, rows })),
      { dispose: stopOutput });
  }

  dispose() {
    for (const subscription of this.subscriptions.splice(0)) subscription.dispose();
    this.terminal = null;
  }

  onTermData(event) {
    this.terminal.write(base64ToBytes(event.data));
  }

  // A shell that has just started learns the terminal's size from this.
  sendSize() {
    this.send('resize', { cols: this.terminal.cols, rows: this.terminal.rows });
  }

  send(method, options) {
    this.bridge.call('Ssh', method, Object.assign({ sessionId: this.sessionId }, options)).catch(SESSION_ENDED);
  }
}
