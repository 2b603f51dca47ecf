// Placeholder page: shows the version, proves a bound call and an event travel through the bridge.
(function () {
  'use strict';
  const $ = (id) => document.getElementById(id);
  const state = { called: false, evented: false, failed: false };

  function render() {
    $('status').className = state.failed ? 'failed' : state.called && state.evented ? 'ok' : 'pending';
  }

  $('mode').textContent = `Bridge: ${window.qrl.mode}`;

  window.qrl.onAny((name, payload) => {
    const li = document.createElement('li');
    li.textContent = `${name} ${JSON.stringify(payload)}`;
    $('events').appendChild(li);
    $('event-state').textContent = `Events received: ${$('events').children.length}`;
    state.evented = true;
    render();
  });

  window.qrl
    .call('AppVersion')
    .then((version) => {
      $('version').textContent = `Quorrel v${version}`;
      return window.qrl.call('GetSettings');
    })
    .then((settings) => {
      state.called = true;
      $('call-state').textContent = `Settings loaded: concurrency ${settings.concurrency}, limit ${settings.limit}`;
      render();
      // Test builds answer this with an event; other builds do not know the method.
      return window.qrl.call('DebugEmit', 'page:probe', { ok: true }).catch(() => {});
    })
    .catch((err) => {
      state.failed = true;
      $('call-state').textContent = `Call failed: ${err.message}`;
      render();
    });
})();
