// Saved connections in the page's storage. Secrets (passwords, key texts, passphrases) are kept
// only as SecureStore.encrypt output and decrypted again just before a connect.
import { newId } from './util.js';

const KEY = 'velnor.connections';
const SECRET_FIELDS = ['password', 'privateKey', 'passphrase'];

export function loadConnections() {
  try {
    const list = JSON.parse(localStorage.getItem(KEY) || '[]');
    return Array.isArray(list) ? list : [];
  } catch {
    return [];
  }
}

function storeAll(list) {
  localStorage.setItem(KEY, JSON.stringify(list));
}

async function sealEndpoint(store, endpoint) {
  const sealed = { name: endpoint.name || '', host: endpoint.host || '', port: Number(endpoint.port) || 22,
    username: endpoint.username || '', authType: endpoint.authType || 'password', secrets: {} };
  for (const field of SECRET_FIELDS) {
    const value = endpoint[field];
    if (value) sealed.secrets[field] = (await store.encrypt({ value })).value;
  }
  return sealed;
}

async function openEndpoint(store, sealed) {
  const endpoint = { host: sealed.host, port: sealed.port, username: sealed.username, authType: sealed.authType };
  if (sealed.name) endpoint.name = sealed.name;
  for (const [field, value] of Object.entries(sealed.secrets || {})) {
    endpoint[field] = (await store.decrypt({ value })).value;
  }
  return endpoint;
}

// Saves `connection` (secrets in the clear, as the form holds them); returns the stored entry.
export async function saveConnection(store, connection) {
  const sealed = await sealEndpoint(store, connection);
  sealed.id = connection.id || newId();
  sealed.jump = [];
  for (const hop of connection.jump || []) sealed.jump.push(await sealEndpoint(store, hop));
  const list = loadConnections().filter((c) => c.id !== sealed.id);
  list.push(sealed);
  list.sort((a, b) => (a.name || a.host).localeCompare(b.name || b.host, 'de'));
  storeAll(list);
  return sealed;
}

export function deleteConnection(id) {
  storeAll(loadConnections().filter((c) => c.id !== id));
}

// The saved entry with its secrets decrypted: the fields of `connect` (and the form).
export async function openConnection(store, sealed) {
  const options = await openEndpoint(store, sealed);
  options.id = sealed.id;
  options.name = sealed.name;
  options.jump = [];
  for (const hop of sealed.jump || []) options.jump.push(await openEndpoint(store, hop));
  return options;
}
