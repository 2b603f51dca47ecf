// Antidetect export panel: detect, push, copy.
// bridge.live is false in the demonstration, where the panel acts in the page alone.
import './antidetect_panel.css';
import { $ } from '../dom.js';
import { flash, setButtonLabel, toast } from '../frame.js';
import {
  copiedMessage,
  copyOutcome,
  DEMO_STATUSES,
  detectionView,
  importList,
  pushOutcome,
} from '../lib/antidetect.js';
import { state } from '../scan_view.js';

const card = (tool) => document.querySelector(`#panel-antidetect .ad-card[data-tool="${tool}"]`);
const button = (tool, action) => card(tool).querySelector(`button[data-action="${action}"]`);

function showDetection(statuses) {
  const view = detectionView(statuses);
  for (const c of view.cards) {
    const node = card(c.key);
    node.classList.toggle('alive', c.reachable);
    node.querySelector('.ad-detail').textContent = c.detail;
  }
  return view;
}

function showOutcome(btn, outcome) {
  flash(btn, outcome.flash);
  if (outcome.toast) toast(outcome.toast, outcome.error);
}

export function wireAntidetectPanel(bridge) {
  const tag = $('antidetect-tag');
  const note = $('antidetect-note');
  const detectButton = $('btn-antidetect-detect');

  // The demonstration builds the import list from the page's own results.
  const demoCopy = async (tool) => {
    const { count, text } = importList(tool, state.results);
    if (!count) return { ok: false, mode: 'copy', message: 'no working proxies to copy — run a scan first' };
    await navigator.clipboard.writeText(text);
    return { ok: true, mode: 'copy', copied: count, total: count, message: copiedMessage(tool, count) };
  };

  const copy = async (tool) => {
    const btn = button(tool, 'copy');
    let result;
    try {
      result = bridge.live ? await bridge.call('AntidetectCopy', tool) : await demoCopy(tool);
    } catch (e) {
      flash(btn, 'Failed');
      return;
    }
    showOutcome(btn, copyOutcome(result));
  };

  const push = async (tool) => {
    const btn = button(tool, 'push');
    if (!bridge.live) {
      flash(btn, 'Desktop only');
      toast('Antidetect push runs in the desktop app.');
      return;
    }
    const label = btn.dataset.label;
    btn.disabled = true;
    setButtonLabel(btn, 'Pushing…');
    let result;
    try {
      result = await bridge.call('AntidetectPush', tool);
    } catch (e) {
      result = undefined;
    } finally {
      btn.disabled = false;
      setButtonLabel(btn, label);
    }
    if (result === undefined) {
      flash(btn, 'Failed');
      return;
    }
    const outcome = pushOutcome(result);
    if (outcome.copy) {
      await copy(tool);
      return;
    }
    showOutcome(btn, outcome);
    if (outcome.tag) tag.textContent = outcome.tag;
  };

  detectButton.addEventListener('click', async () => {
    flash(detectButton, 'Detecting…');
    if (!bridge.live) {
      showDetection(DEMO_STATUSES);
      tag.textContent = 'demo';
      note.textContent = 'Demo: detection + push run in the desktop app.';
      return;
    }
    let statuses;
    try {
      statuses = await bridge.call('AntidetectDetect');
    } catch (e) {
      flash(detectButton, 'Failed');
      return;
    }
    const view = showDetection(statuses);
    tag.textContent = view.tag;
    note.textContent = view.note;
  });

  for (const node of document.querySelectorAll('#panel-antidetect .ad-card')) {
    const tool = node.dataset.tool;
    for (const btn of node.querySelectorAll('button[data-action]')) {
      btn.dataset.label = btn.textContent;
      btn.addEventListener('click', () => (btn.dataset.action === 'push' ? push(tool) : copy(tool)));
    }
  }

  bridge.on('antidetect:status', (payload) => console.log('antidetect:status', payload));
}
