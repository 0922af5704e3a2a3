// The life of a terminal tab's session: its states, the moves allowed between them, and the facts
// each state keeps while it lasts (gone with it when the tab moves on). A move the table does not
// allow is refused: an event that means nothing in the current state changes nothing.

export const STATES = {
  // Built, not started yet.
  new: { to: ['connecting', 'gone'] },
  // Asked for, and on its way: the host's "connecting" steps and the passphrase prompt stay here.
  // byItself: tried again by the page after a network change, not by the user.
  // afterLoss: a try after the connection died; a server still out of reach keeps it lost.
  // endAsked: the user ended it; a "disconnected-by-user" that follows was the user's.
  // tries: passwords (or a key's passphrases) refused so far for this connect.
  connecting: {
    live: true,
    facts: { byItself: false, afterLoss: false, endAsked: false, tries: 0 },
    to: ['connecting', 'asking', 'ready', 'closed', 'error', 'lost', 'host-lost', 'gone'],
  },
  // The server refused the password, or the key's passphrase was wrong: the tab asks again in
  // place (ssh's three tries); cancelled, the tab ends closed. Nothing runs on the host meanwhile.
  asking: { facts: { tries: 0 }, to: ['connecting', 'closed', 'error', 'host-lost', 'gone'] },
  // The shell runs. networkChanged: the device moved to another network meanwhile, so a dead
  // connection found next is tried again at once.
  ready: {
    live: true,
    facts: { networkChanged: false, endAsked: false },
    to: ['closed', 'error', 'lost', 'host-lost', 'gone'],
  },
  // Ended in order. byHost: the host ended it as it stopped (its page then shows it lost).
  // passwordWrong: the user cancelled the question after a refused password (as in error).
  closed: { facts: { byHost: false, passwordWrong: false }, to: ['connecting', 'host-lost', 'gone'] },
  // Failed; only the user tries again. passwordWrong: the server refused the password given, so
  // a new try asks for one first.
  error: { facts: { passwordWrong: false }, to: ['connecting', 'host-lost', 'gone'] },
  // The connection died: tried again when the network comes back.
  lost: { to: ['connecting', 'host-lost', 'gone'] },
  // The host went away, and the session with it; the host coming back only offers a new try.
  'host-lost': { to: ['host-lost', 'connecting', 'gone'] },
  // The tab was closed.
  gone: { to: [] },
};

// One tab's state. `onMove(to, from)` runs after every move, a move to the same state included
// (the tab shows a new status then). Used on the page's thread only.
export class SessionState {
  constructor(onMove) {
    this.name = 'new';
    this.facts = {};
    this.onMove = onMove;
  }

  is(...names) {
    return names.includes(this.name);
  }

  // Connecting or ready: there is a session on the host to end.
  get live() {
    return STATES[this.name].live === true;
  }

  can(to) {
    return STATES[this.name].to.includes(to);
  }

  // Moves to `to` with the facts given (the rest at their defaults); a move to the same state keeps
  // the facts it had and updates the ones given. Returns false, changing nothing, when not allowed.
  go(to, facts = {}) {
    if (!this.can(to)) return false;
    const from = this.name;
    const base = to === from ? this.facts : STATES[to].facts;
    this.facts = this.checked(to, Object.assign({}, base, facts));
    this.name = to;
    this.onMove(to, from);
    return true;
  }

  // Updates facts of the current state without a move.
  note(facts) {
    this.facts = this.checked(this.name, Object.assign({}, this.facts, facts));
  }

  checked(name, facts) {
    const known = STATES[name].facts || {};
    for (const key of Object.keys(facts)) {
      if (!(key in known)) throw new Error(`state ${name} keeps no fact ${key}`);
    }
    return facts;
  }
}
