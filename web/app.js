// The minimal page: what AppInfo says, and one file picked through FilePicker.
(async function () {
  'use strict';
  const $ = (id) => document.getElementById(id);
  const status = $('status');
  const show = (element, value) => {
    element.textContent = typeof value === 'string' ? value : JSON.stringify(value, null, 2);
  };

  let plugins;
  try {
    plugins = await Velnor.connect();
  } catch (e) {
    show(status, e.message);
    status.classList.add('error');
    return;
  }
  show(status, 'Verbunden');
  document.body.dataset.connected = 'true';

  if (plugins.AppInfo) {
    plugins.AppInfo.get().then((info) => show($('app-info'), info), (e) => show($('app-info'), e.message));
  } else {
    show($('app-info'), 'AppInfo fehlt');
  }

  $('pick').addEventListener('click', async () => {
    if (!plugins.FilePicker) return show($('picked'), 'FilePicker fehlt');
    show($('picked'), '…');
    try {
      const result = await plugins.FilePicker.pickFile();
      show($('picked'), result.path ? result.path : 'Abgebrochen');
    } catch (e) {
      show($('picked'), e.message);
    }
  });
})();
