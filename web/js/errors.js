// The page's one error policy: every failed call ends as a plain German sentence where the user
// acted (the files view, a transfer's row) or in a toast, with the host's own text kept as a detail
// on demand. The plugins' texts and codes stay as the host sends them; only here are they worded.
// Used on the page's thread only.
import { el } from './util.js';

// What was being done when an SFTP request failed: the server's bare "Failure" means something
// else for each.
export const Action = Object.freeze({
  list: 'list',
  read: 'read',
  save: 'save',
  mkdir: 'mkdir',
  rename: 'rename',
  deleteDir: 'deleteDir',
  deleteFile: 'deleteFile',
  upload: 'upload',
  download: 'download',
  exec: 'exec',
  other: 'other',
});

// The server's bare "Failure" (SSH_FX_FAILURE, which servers send for EEXIST, ENOTEMPTY, ENOSPC…).
const FAILURE_BY_ACTION = {
  [Action.mkdir]: 'Ordner existiert bereits.',
  [Action.rename]: 'Ziel existiert bereits.',
  [Action.deleteDir]: 'Ordner ist nicht leer. Nur leere Ordner lassen sich löschen.',
  [Action.deleteFile]: 'Die Datei konnte nicht gelöscht werden.',
  [Action.save]: 'Die Datei konnte nicht gespeichert werden: auf dem Server ist vielleicht kein Platz mehr, oder es fehlen die Rechte.',
  [Action.upload]: 'Das Hochladen ist auf dem Server gescheitert: dort ist vielleicht kein Platz mehr, oder es fehlen die Rechte.',
  [Action.download]: 'Der Server konnte die Datei nicht liefern.',
  [Action.list]: 'Der Ordner konnte nicht gelesen werden.',
  [Action.read]: 'Die Datei konnte nicht gelesen werden.',
};

const NO_SUCH_BY_ACTION = {
  [Action.list]: 'Ordner nicht gefunden.',
  [Action.rename]: 'Die Datei oder ihr Zielordner existiert nicht (mehr).',
  [Action.upload]: 'Der Zielordner auf dem Server existiert nicht (mehr).',
  [Action.mkdir]: 'Der übergeordnete Ordner existiert nicht.',
};

// An English text nobody here knows: what failed, in the words of the action.
const GENERIC_BY_ACTION = {
  [Action.list]: 'Der Ordner konnte nicht gelesen werden.',
  [Action.read]: 'Die Datei konnte nicht gelesen werden.',
  [Action.save]: 'Die Datei konnte nicht gespeichert werden.',
  [Action.mkdir]: 'Der Ordner konnte nicht angelegt werden.',
  [Action.rename]: 'Das Umbenennen hat nicht geklappt.',
  [Action.deleteDir]: 'Der Ordner konnte nicht gelöscht werden.',
  [Action.deleteFile]: 'Die Datei konnte nicht gelöscht werden.',
  [Action.upload]: 'Das Hochladen hat nicht geklappt.',
  [Action.download]: 'Das Herunterladen hat nicht geklappt.',
  [Action.exec]: 'Der Befehl konnte nicht ausgeführt werden.',
};

// Texts of the host, the plugins and the SFTP library, matched whole or by their start.
const KNOWN = [
  [/^Sitzung nicht gefunden\.?$/, 'Die Sitzung gibt es nicht mehr. Bitte neu verbinden.'],
  [/^Sitzung getrennt\.?$/, 'Die Sitzung ist getrennt. Bitte neu verbinden.'],
  [/^Verbindung zum Host getrennt\.?$/, 'Der Velnor-Host ist nicht erreichbar.'],
  [/^Abgebrochen\.?$/, 'Abgebrochen.'],
  [/^No such file/i, (action) => NO_SUCH_BY_ACTION[action] || 'Datei oder Ordner nicht gefunden.'],
  [/^Permission denied/i, 'Keine Berechtigung auf dem Server.'],
  [/^Failure$/i, (action) => FAILURE_BY_ACTION[action] || 'Der Server hat die Anfrage abgelehnt.'],
  [/^Operation unsupported/i, 'Der Server unterstützt das nicht.'],
  [/^(No connection|Connection lost|SFTP session closed|SFTP channel closed)/i,
    'Die Verbindung zum Server ist abgerissen.'],
  [/^SFTP request timed out/i, 'Der Server antwortet nicht mehr.'],
  // SSH_FX_BAD_MESSAGE from a server: it found our request bad (OpenSSH sends it for a name too
  // long, or a folder moved into itself); our own protocol error is the server's answer we could not read.
  [/^Bad message/i, 'Der Server hat die Anfrage als ungültig abgelehnt, zum Beispiel weil ein Name zu lang ist.'],
  [/^SFTP protocol error/i, 'Der Server hat eine unverständliche Antwort geschickt.'],
  [/^File name too long/i, 'Der Name ist zu lang; bitte einen kürzeren wählen.'],
  [/^Directory listing too large/i, 'Der Ordner hat zu viele oder zu lange Namen, um hier gezeigt zu werden ' +
    '(zusammen mehr als 64 MiB). Bitte in der Shell ansehen.'],
  [/^File exists|already exists/i, 'Ziel existiert bereits.'],
  [/^Directory not empty/i, 'Ordner ist nicht leer. Nur leere Ordner lassen sich löschen.'],
  [/^No space left/i, 'Kein Platz mehr.'],
  [/^invalid base64$/, 'Die Seite hat beschädigte Daten geschickt; nichts wurde geschrieben.'],
  [/^Datei nicht gefunden: /, 'Die ausgewählte Datei ist beim Velnor-Host nicht mehr vorhanden. Bitte noch einmal auswählen.'],
  [/^Datei nicht gefunden\.$/, (action) => (action === Action.download
    ? 'Die Datei liegt nicht unter ihrem Namen im Download-Ordner; sie kann dem Browser nicht übergeben werden.'
    : 'Datei nicht gefunden.')],
  [/^Datei konnte nicht gespeichert werden: /, 'Die Datei konnte im Download-Ordner nicht gespeichert werden (Platz oder Rechte).'],
  // The plugins' fixed key texts name the phone they were first written for; this is a desktop.
  [/^Dieses Schlüsselformat wird auf dem iPhone/, 'Dieses Schlüsselformat wird nicht unterstützt. Bitte einen Ed25519- oder ' +
    'RSA-Schlüssel im OpenSSH-Format verwenden (die Datei beginnt mit „-----BEGIN OPENSSH PRIVATE KEY-----“).'],
  [/^Auf dem iPhone können nur Ed25519-Schlüssel/, 'Es können nur Ed25519-Schlüssel erzeugt werden.'],
  [/^Eine Passphrase für neue Schlüssel wird auf dem iPhone/, 'Eine Passphrase für neue Schlüssel wird noch nicht unterstützt.'],
  [/^Der SSH-Agent wird auf dem iPhone/, 'Der SSH-Agent wird nicht unterstützt.'],
  [/^Tastatur-interaktive Anmeldung.*iPhone/, 'Tastatur-interaktive Anmeldung (z. B. 2FA) wird noch nicht unterstützt. Bitte Passwort oder Schlüssel verwenden.'],
];

// The host's answers to an upload of a picked file (docs/protocol.md).
const UPLOAD_STATUS = {
  0: 'Der Velnor-Host ist nicht erreichbar; die Datei wurde nicht übergeben.',
  400: 'Die Datei kam nicht vollständig beim Velnor-Host an.',
  403: 'Der Velnor-Host hat die Datei abgelehnt: diese Seite gehört zu einem früheren Start. Bitte die neue Adresse öffnen.',
  409: 'Die Dateiauswahl war nicht mehr offen. Bitte noch einmal hochladen.',
  410: 'Die Übergabe wurde abgebrochen (Auswahl geschlossen oder die Seite getrennt).',
  413: 'Die Datei ist zu groß für den Velnor-Host.',
  500: 'Der Velnor-Host konnte die Datei nicht ablegen.',
  507: 'Im Datenordner von Velnor ist nicht genug Platz für diese Datei.',
};

// An error with its sentence for the user and the host's own text.
export class PageError extends Error {
  constructor(text, detail = '') {
    super(text);
    this.name = 'PageError';
    this.detail = detail;
  }
}

// An upload of a picked file that the host answered with `status` (0: no answer at all).
export function uploadError(status, hostText = '') {
  const text = UPLOAD_STATUS[status] || 'Der Velnor-Host hat die Datei nicht angenommen.';
  const detail = status ? `HTTP ${status}${hostText ? `: ${hostText}` : ''}` : hostText;
  return new PageError(text, detail);
}

// A server's name that is not UTF-8 reaches the page with "�" for its bad bytes; asked for under
// that name, the server finds nothing. `error` of work on `name`, worded so when that is why.
export function withName(error, name) {
  if (!String(name).includes('\uFFFD') || !/^No such file/i.test(String(error?.message || ''))) return error;
  return new PageError('Der Name ist auf dem Server kein gültiges UTF-8 (hier mit „�“ gezeigt); unter diesem Namen ' +
    'findet der Server nichts. Bitte in der Shell umbenennen.', error.message);
}

// A transfer cut off because the user ended its session: cancelled, not failed. The host's words
// for how it ended stay as the detail.
export function endedWithSession(error) {
  const { text, detail } = explain(error);
  const said = detail || text;
  return new PageError('Abgebrochen, weil die Sitzung beendet wurde.', said === 'Abgebrochen.' ? '' : said);
}

function worded(raw, action) {
  for (const [pattern, text] of KNOWN) {
    if (pattern.test(raw)) return typeof text === 'function' ? text(action) : text;
  }
  return null;
}

// The plugins' own texts are German sentences; the libraries' are English.
const GERMAN = /[äöüßÄÖÜ]|\b(nicht|kein|keine|der|die|das|ist|wird|wurde|Datei|Sitzung|Ordner|Schlüssel|Verbindung|Bitte)\b/i;

// {text, detail} for any error or host text: `text` a sentence, `detail` the host's words ('' when
// they are the sentence already).
export function explain(error, action = Action.other) {
  if (error instanceof PageError) return { text: error.message, detail: error.detail };
  const raw = String((error && error.message) || error || '').trim();
  const text = worded(raw, action);
  if (text) return { text, detail: text === raw ? '' : raw };
  // German texts of the plugins are sentences already; anything else is the library's own.
  if (GERMAN.test(raw)) return { text: raw, detail: '' };
  return { text: GENERIC_BY_ACTION[action] || 'Das hat nicht geklappt.', detail: raw };
}

// The sentence, and the host's text behind "Details" when there is one.
export function wordedNode({ text, detail }) {
  return el('span.error-text', {}, el('span.error-sentence', {}, text),
    detail ? el('details.error-detail', {}, el('summary', {}, 'Details'), el('code', {}, detail)) : null);
}

export function errorNode(error, action = Action.other) {
  return wordedNode(explain(error, action));
}

// What a session's end means, per code of its final `status` event (docs/protocol.md); the
// message, when it says more than the code, is worded by STATUS_MESSAGES first.
const STATUS_TEXT = {
  'auth-failed': 'Die Anmeldung wurde abgelehnt: Benutzername, Passwort oder Schlüssel stimmen nicht.',
  'key-file-missing': 'Kein Schlüssel angegeben. Bitte die Schlüsseldatei in der Verbindung neu auswählen.',
  'hostkey-changed': 'Der Server zeigt einen anderen Host-Schlüssel als bisher; die Verbindung wurde abgebrochen.',
  'network-error': 'Die Verbindung zum Server kam nicht zustande.',
  'connection-closed': 'Die Verbindung zum Server ist abgerissen.',
  error: 'Der Jump-Host erlaubt keine Weiterleitung.',
  'disconnected-by-user': 'Getrennt.',
  'session-ended': 'Die Shell wurde beendet; die Sitzung ist zu Ende.',
  cancelled: 'Abgebrochen.',
};

// The libraries' texts behind a code, where they tell the user more than the code's sentence.
const STATUS_MESSAGES = [
  [/^Failed to resolve hostname/i, 'Den Host-Namen kennt das Netz nicht. Bitte die Adresse prüfen.'],
  // Through a jump host: its server could not resolve the target's name (the resolver's own words).
  [/^Channel opening failure:.*\(2\).*(Name or service not known|No address associated|name resolution|nodename nor servname|does not resolve|Error resolving|unknown host)/i,
    'Den Host-Namen kennt das Netz nicht. Bitte die Adresse prüfen.'],
  [/Connection refused/i, 'Der Server lehnt die Verbindung ab: an diesem Port nimmt kein SSH-Dienst an.'],
  // Something answers on the port, but not with an SSH greeting (libssh's words for that).
  [/too large banner|Protocol mismatch/i, 'An diesem Port antwortet kein SSH-Dienst: die Antwort war keine SSH-Begrüßung. ' +
    'Bitte den Port prüfen.'],
  [/No version of SSH protocol usable/i, 'Der Server spricht nur das veraltete SSH-1, das nicht unterstützt wird.'],
  [/timed? ?out|no answer/i, 'Der Server antwortet nicht. Bitte Adresse, Port und Netz prüfen.'],
  [/Network is unreachable|No route to host/i, 'Der Server ist über das Netz nicht erreichbar.'],
  [/^The server does not accept password authentication/i, 'Der Server nimmt keine Anmeldung mit Passwort an.'],
  [/^The server does not accept this key/i, 'Der Server nimmt diesen Schlüssel nicht an.'],
  [/^Partial authentication/i, 'Die Anmeldung wurde angenommen, aber der Server verlangt danach noch eine weitere ' +
    '(etwa einen Schlüssel oder einen Code); zwei Anmeldungen nacheinander werden nicht unterstützt.'],
  [/^(Invalid private key or wrong passphrase|Ungültiger Schlüssel oder falsche Passphrase)/i,
    'Ungültiger Schlüssel oder falsche Passphrase.'],
];

// {text, detail} for a session's `status` event of state "error" or "disconnected": a sentence
// for the code (the jump host named when it is to blame), the host's message and the code as
// the detail.
export function statusWording({ code = '', message = '', hop = null } = {}) {
  const raw = String(message || '').trim();
  let text = worded(raw, Action.other);
  for (const [pattern, sentence] of STATUS_MESSAGES) {
    if (!text && pattern.test(raw)) text = sentence;
  }
  // The plugins' own German sentences (a key's error, say) say more than the code's.
  if (!text && GERMAN.test(raw) && !/\(/.test(raw)) text = raw;
  text ||= STATUS_TEXT[code] || 'Die Sitzung wurde mit einem Fehler beendet.';
  if (hop) text = `Jump-Host ${hop.name || hop.host} (${hop.host}:${hop.port}): ${text}`;
  const detail = [raw && raw !== text ? raw : '', code ? `Code: ${code}` : ''].filter(Boolean).join(' · ');
  return { text, detail };
}

// A failure dropped on purpose, where someone else already tells the user (the tab's status line,
// the host's banner): `reason` says who. The page then still shows nothing, but the console's
// verbose level keeps it. Returns a rejection handler; call its result for a caught exception.
export function ignoreBecause(reason) {
  if (!reason) throw new Error('ignoreBecause needs a reason');
  return (error) => console.debug(`velnor: ignored (${reason}):`, error);
}

// For calls nobody waits on: a failure still reaches the user, as a toast.
export function toastOnFailure(app, action = Action.other) {
  return (error) => app.toast(errorNode(error, action), true);
}

// Why the page could not get in at its start (Velnor.whyRefused); it was never connected.
const START_TEXT = {
  missing: 'Die Adresse ist unvollständig: ihr fehlt der Teil #token=…. Bitte die ganze Adresse öffnen, die velnor beim Start ausgibt.',
  query: 'Die Adresse ist verändert: das Token steht hinter „?“, es gehört hinter „#“ (…/#token=…). Bitte die Adresse ' +
    'öffnen, die velnor beim Start ausgibt.',
  refused: 'Der Velnor-Host kennt das Token dieser Adresse nicht: sie ist veraltet (velnor wurde neu gestartet) oder ' +
    'unvollständig. Bitte die Adresse öffnen, die velnor zuletzt beim Start ausgegeben hat.',
  unreachable: 'Der Velnor-Host ist nicht erreichbar. Bitte velnor starten und die Adresse öffnen, die er dabei ausgibt.',
  other: 'Der Velnor-Host hat die Verbindung der Seite abgelehnt. Bitte die Seite neu laden.',
};

export function startWording(reason) {
  return START_TEXT[reason] || START_TEXT.other;
}
