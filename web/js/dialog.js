// Modal questions in the page's own style: confirm, a text answer, a secret answer.
import { el } from './util.js';

// Resolves with the value of the field (or true for a plain question), the value of an `extra`
// button, or null when cancelled.
function ask({ title, text, field, okText = 'OK', danger = false, extra = [] }) {
  return new Promise((resolve) => {
    const input = field ? el('input', { type: field.type || 'text', name: field.name, value: field.value || '',
      autocomplete: field.type === 'password' ? 'off' : undefined }) : null;
    const form = el('form.dialog-box', { method: 'dialog' },
      el('h3', {}, title),
      text ? el('p.dialog-text', {}, text) : null,
      input ? el('label', {}, field.label, input) : null,
      el('div.dialog-buttons', {},
        el('button', { type: 'button', value: 'cancel', className: 'dialog-cancel', onclick: () => finish(null) }, 'Abbrechen'),
        extra.map((choice) => el('button', { type: 'button', className: `dialog-${choice.value}`,
          onclick: () => finish(choice.value) }, choice.text)),
        el('button', { type: 'submit', className: danger ? 'dialog-ok danger' : 'dialog-ok' }, okText)));
    const dialog = el('dialog.dialog', {}, form);
    const finish = (value) => {
      dialog.close();
      dialog.remove();
      resolve(value);
    };
    form.addEventListener('submit', (event) => {
      event.preventDefault();
      finish(input ? input.value : true);
    });
    dialog.addEventListener('cancel', (event) => {
      event.preventDefault();
      finish(null);
    });
    document.body.append(dialog);
    dialog.showModal();
    (input || form.querySelector('.dialog-ok')).focus();
  });
}

export const confirmDialog = (title, text, okText = 'OK', danger = false) =>
  ask({ title, text, okText, danger }).then((v) => v === true);
// A question with a button per choice besides OK (value true) and "Abbrechen" (null).
export const choiceDialog = (title, text, okText, choices, danger = false) =>
  ask({ title, text, okText, danger, extra: choices });
export const promptDialog = (title, label, value = '', okText = 'OK') =>
  ask({ title, field: { label, value, name: 'answer' }, okText });
export const secretDialog = (title, text, label, name = 'passphrase') =>
  ask({ title, text, field: { label, type: 'password', name }, okText: 'Weiter' });
