// The terminal tab's state machine: every state can be reached and left for a closed tab, refused
// moves change nothing, and facts live exactly as long as their state.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { STATES, SessionState } from '../../../web/js/terminal/states.js';

test('every state is reachable from a new tab, and every tab can be closed', () => {
  const seen = new Set(['new']);
  const queue = ['new'];
  while (queue.length) {
    for (const to of STATES[queue.shift()].to) {
      assert.ok(to in STATES, `unknown state ${to}`);
      if (seen.has(to)) continue;
      seen.add(to);
      queue.push(to);
    }
  }
  assert.deepEqual([...seen].sort(), Object.keys(STATES).sort());
  for (const [name, state] of Object.entries(STATES)) {
    if (name !== 'gone') assert.ok(state.to.includes('gone'), `${name} cannot be closed`);
  }
  assert.deepEqual(STATES.gone.to, []);
});

// Each case: moves from a new tab ([to, facts] or ['note', facts]), then the state, its facts and
// the moves seen.
const CASES = [
  { name: 'a move sets the facts given, the rest at their defaults',
    steps: [['connecting', { byItself: true }]],
    state: 'connecting', facts: { byItself: true, afterLoss: false, endAsked: false, tries: 0 }, moves: ['new>connecting'] },
  { name: 'a move to the same state keeps its facts',
    steps: [['connecting', { byItself: true }], ['note', { endAsked: true }], ['connecting', {}]],
    state: 'connecting', facts: { byItself: true, afterLoss: false, endAsked: true, tries: 0 }, moves: ['new>connecting', 'connecting>connecting'] },
  { name: 'facts of a state are gone with it',
    steps: [['connecting', { byItself: true, endAsked: true }], ['ready', {}]],
    state: 'ready', facts: { networkChanged: false, endAsked: false }, moves: ['new>connecting', 'connecting>ready'] },
  { name: 'a refused move changes nothing',
    steps: [['connecting', {}], ['ready', {}], ['note', { networkChanged: true }], ['connecting', {}], ['new', {}]],
    state: 'ready', facts: { networkChanged: true, endAsked: false }, moves: ['new>connecting', 'connecting>ready'] },
  { name: 'a closed tab takes no more moves',
    steps: [['connecting', {}], ['gone', {}], ['error', {}], ['connecting', {}]],
    state: 'gone', facts: {}, moves: ['new>connecting', 'connecting>gone'] },
];

for (const c of CASES) {
  test(c.name, () => {
    const moves = [];
    const state = new SessionState((to, from) => moves.push(`${from}>${to}`));
    for (const [to, facts] of c.steps) {
      if (to === 'note') state.note(facts);
      else state.go(to, facts);
    }
    assert.equal(state.name, c.state);
    assert.deepEqual(state.facts, c.facts);
    assert.deepEqual(moves, c.moves);
  });
}

test('a fact the state does not keep is a fault of the caller', () => {
  const state = new SessionState(() => {});
  state.go('connecting');
  assert.throws(() => state.note({ networkChanged: true }), /keeps no fact networkChanged/);
  assert.throws(() => state.go('ready', { byHost: true }), /keeps no fact byHost/);
  assert.equal(state.name, 'connecting');
  assert.deepEqual(state.facts, { byItself: false, afterLoss: false, endAsked: false, tries: 0 });
});
