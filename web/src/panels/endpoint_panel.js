// Local endpoint panel: port, rotation, start/stop, endpoint:status.
// bridge.live is false in the demonstration, where the panel acts in the page alone.
import { $ } from '../dom.js';
import { flash, toast } from '../frame.js';
import { endpointSaveArgs, endpointView, modeNote, showsRotateRow } from '../lib/endpoint.js';
import './endpoint_panel.css';

export function wireEndpointPanel(bridge) {
  const port = $('endpoint-port');
  const mode = $('endpoint-mode');
  const rotate = $('endpoint-rotate');
  const startButton = $('btn-endpoint-start');
  const stopButton = $('btn-endpoint-stop');
  const note = $('endpoint-note');

  const showMode = () => {
    $('endpoint-rotate-row').hidden = !showsRotateRow(mode.value);
    $('endpoint-mode-note').textContent = modeNote(mode.value);
  };

  // A field the user has typed into since its last save keeps the typed text: a reply or status event that
  // arrives in between would otherwise put the old value back, and the save that follows would send it.
  const edited = new Set();
  for (const field of [port, rotate]) field.addEventListener('input', () => edited.add(field));

  const update = (status) => {
    const view = endpointView(status, port.value);
    if (view.port !== undefined && !edited.has(port)) port.value = String(view.port);
    if (view.rotateMin !== undefined && !edited.has(rotate)) rotate.value = String(view.rotateMin);
    if (view.mode !== undefined && [...mode.options].some((o) => o.value === view.mode)) mode.value = view.mode;
    showMode();
    $('endpoint-addr').textContent = view.addr;
    $('endpoint-tag').textContent = view.running ? 'running' : 'stopped';
    $('endpoint-dot').classList.toggle('on', view.running);
    startButton.disabled = view.running;
    stopButton.disabled = !view.running;
  };

  // Saves go out one after another, so the application sees them in the order the user made them and
  // a start can wait for the last one: otherwise it would start on the port saved before.
  let saving = Promise.resolve();
  const save = () => {
    const args = endpointSaveArgs({ port: port.value, mode: mode.value, rotateMin: rotate.value });
    edited.clear();
    saving = saving.then(() =>
      bridge.call('SaveEndpoint', args).then(
        (status) => update(status),
        () => {},
      ),
    );
    return saving;
  };

  for (const field of [port, rotate]) field.addEventListener('change', save);
  mode.addEventListener('change', () => {
    showMode();
    save();
  });

  startButton.addEventListener('click', async () => {
    if (!bridge.live) {
      update({ running: true });
      flash(startButton, 'Desktop only');
      note.textContent = 'Demo: the endpoint runs in the desktop app.';
      return;
    }
    await save();
    try {
      const addr = await bridge.call('StartEndpoint');
      update({ running: true, addr: typeof addr === 'string' ? addr : '' });
      flash(startButton, 'Started ✓');
      note.textContent = '';
    } catch (e) {
      flash(startButton, 'Failed');
      note.textContent = e.message;
    }
  });

  stopButton.addEventListener('click', () => {
    if (bridge.live) bridge.call('StopEndpoint').catch(() => {});
    update({ running: false });
    flash(stopButton, 'Stopped');
  });

  bridge.on('endpoint:status', (payload) => {
    update(payload);
    if (payload && typeof payload.err === 'string' && payload.err !== '') toast(`Endpoint: ${payload.err}`, true);
  });

  update({ running: false });
  if (bridge.live) bridge.call('GetEndpoint').then(update, () => {});
}
