// Start-up of the page.
import './style.css';
import { bridge } from './bridge.js';
import { liveBackend } from './backend.js';
import { demoBackend, demoSeedCountries, demoSourceLine, DEMO_SOURCES } from './demo.js';
import { $ } from './dom.js';
import { applyTheme, handleKey, isOnboarded, onViewEnter, openIntro, storedTheme, toast, wireFrame } from './frame.js';
import { drawWorldMap } from './map.js';
import {
  addSample,
  applyCatalogue,
  applyHistory,
  initialControls,
  startTicking,
  subscribeScanEvents,
  wireScanView,
} from './scan_view.js';
import { proxiesDataChanged, wireProxiesView } from './proxies_view.js';
import { renderSources, wireSourcesView } from './sources_view.js';
import { wireExportView } from './views.js';
import { wireAntidetectPanel } from './panels/antidetect_panel.js';
import { wireAutomationPanel } from './panels/automation_panel.js';
import { wireEndpointPanel } from './panels/endpoint_panel.js';
import { wireSettingsPanel } from './panels/settings_panel.js';

function applySeed(seed) {
  if (!seed || typeof seed !== 'object') return;
  applyCatalogue(seed);
  if (seed.generatedAt || seed.sources) {
    for (const label of document.querySelectorAll('.geo-label')) label.textContent = 'DB-IP Lite';
  }
  addSample(seed.sample);
  renderSources(seed.sourcesView);
  // The kept copy's note is on the source line; only a start without any catalogue is worth a toast.
  if (seed.err && typeof seed.keptAt !== 'string') toast(`Curated pool offline — ${seed.err}`, true);
}

function start() {
  applyTheme(storedTheme());
  drawWorldMap($('map-svg'));
  const backend = bridge.live ? liveBackend(bridge) : demoBackend(bridge);
  wireFrame();
  wireScanView(backend);
  wireSourcesView(backend, onViewEnter);
  wireProxiesView(backend, onViewEnter, bridge);
  wireExportView(backend, onViewEnter);
  wireSettingsPanel(bridge);
  wireAutomationPanel(bridge);
  wireEndpointPanel(bridge);
  wireAntidetectPanel(bridge);
  document.addEventListener('keydown', handleKey);
  startTicking();
  initialControls();
  subscribeScanEvents(bridge);
  bridge.on('scan:sources', renderSources);

  if (bridge.live) {
    bridge.call('GetHistory').then((history) => {
      applyHistory(history);
      proxiesDataChanged();
    }, () => {});
    bridge.call('Seed').then(applySeed, (e) => toast(`Seed failed: ${e.message}`, true));
  } else {
    demoSourceLine();
    addSample(demoSeedCountries());
    renderSources(DEMO_SOURCES);
  }
  if (!isOnboarded()) openIntro();
}

start();
