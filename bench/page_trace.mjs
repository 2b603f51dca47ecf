// What the renderer's main thread spent its time on in a chromium trace (categories devtools.timeline,
// disabled-by-default-devtools.timeline, blink): the frames it produced, the elements restyled and the layout
// objects dirtied per frame, where the time between frames went on every thread (on-time against late
// frames), and the events with the most time (inclusive, so nested events overlap).
// Times are thread CPU time ("cpu", the events' tdur) beside wall time: on a shared machine the wall time
// of a task includes the time its thread waited for a core, its CPU time does not.
//
//   node bench/page_trace.mjs <trace.json>
import { readFileSync } from 'node:fs';
import { pathToFileURL } from 'node:url';

const ms = (us) => us / 1000;
const mean = (values) => (values.length ? values.reduce((a, b) => a + b, 0) / values.length : 0);
const percentile = (values, p) => {
  if (!values.length) return 0;
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
};

// Complete events (X, or B/E pairs) of one thread, each with its duration and merged arguments.
function completeEvents(events, pid, tid) {
  const done = [];
  const open = [];
  for (const e of events) {
    if (e.pid !== pid || e.tid !== tid) continue;
    if (e.ph === 'X') done.push({ name: e.name, ts: e.ts, dur: e.dur || 0, cpu: e.tdur || 0, args: e.args || {} });
    else if (e.ph === 'B') open.push(e);
    else if (e.ph === 'E') {
      for (let i = open.length - 1; i >= 0; i--) {
        if (open[i].name !== e.name && e.name) continue;
        const b = open.splice(i, 1)[0];
        const cpu = b.tts !== undefined && e.tts !== undefined ? e.tts - b.tts : 0;
        done.push({ name: b.name, ts: b.ts, dur: e.ts - b.ts, cpu, args: { ...(b.args || {}), ...(e.args || {}) } });
        break;
      }
    }
  }
  return done;
}

// Frames grouped by how many new rows they drew, as bench/page_flood.mjs marks them ("rows <n>" at the
// start of the next frame): a frame's cost set against its work, which does not depend on how many
// results the machine's load let pile up between frames.
const ROW_BUCKETS = [
  ['0', 0, 0],
  ['1', 1, 1],
  ['2', 2, 2],
  ['3-5', 3, 5],
  ['6-14', 6, 14],
  ['15-29', 15, 29],
  ['30-59', 30, 59],
  ['60+', 60, Infinity],
];

function framesByNewRows(events, pid, done) {
  const marks = events
    .filter((e) => e.pid === pid && /^rows \d+$/.test(e.name))
    .map((e) => ({ ts: e.ts, rows: Number(e.name.slice(5)) }))
    .sort((a, b) => a.ts - b.ts);
  if (!marks.length) return [];
  const lifecycles = done.filter((e) => e.name === 'WebFrameWidgetImpl::UpdateLifecycle');
  const styles = done.filter((e) => e.name === 'UpdateLayoutTree');
  const layouts = done.filter((e) => e.name === 'Layout');
  const within = (list, l) => list.filter((e) => e.ts >= l.ts && e.ts < l.ts + l.dur);
  // The phases of a frame, CPU ms: each named event from the start of its lifecycle update to the next.
  const PHASES = [
    ['style', 'UpdateLayoutTree'],
    ['layout', 'Layout'],
    ['pre-paint', 'PrePaint'],
    ['paint', 'Paint'],
    ['layerize', 'Layerize'],
    ['commit', 'Commit'],
  ];
  const phaseEvents = PHASES.map(([, name]) => done.filter((e) => e.name === name));
  const groups = new Map(ROW_BUCKETS.map(([name]) => [name, []]));
  let m = 0;
  lifecycles.forEach((l, i) => {
    const end = i + 1 < lifecycles.length ? lifecycles[i + 1].ts : Infinity;
    while (m < marks.length && marks[m].ts < l.ts + l.dur) m += 1;
    if (m >= marks.length || marks[m].ts >= end) return;
    const bucket = ROW_BUCKETS.find(([, lo, hi]) => marks[m].rows >= lo && marks[m].rows <= hi);
    const next = { ts: l.ts, dur: end - l.ts };
    groups.get(bucket[0]).push({
      cpu: l.cpu / 1000,
      phases: phaseEvents.map((list) => within(list, next).reduce((n, e) => n + e.cpu / 1000, 0)),
      restyled: within(styles, l).reduce((n, e) => n + (Number(e.args.elementCount) || 0), 0),
      dirty: within(layouts, l).reduce((n, e) => n + (Number((e.args.beginData || {}).dirtyObjects) || 0), 0),
    });
  });
  const round = (v) => Number(v.toFixed(1));
  return [...groups]
    .filter(([, frames]) => frames.length)
    .map(([rows, frames]) => {
      const cpu = frames.map((f) => f.cpu);
      return {
        'new rows': rows,
        frames: frames.length,
        'lifecycle cpu p50 / p95 ms': `${round(percentile(cpu, 50))} / ${round(percentile(cpu, 95))}`,
        'restyled mean': round(mean(frames.map((f) => f.restyled))),
        'dirty layout objects mean': round(mean(frames.map((f) => f.dirty))),
        [`${PHASES.map(([phase]) => phase).join(' / ')} cpu mean ms`]: PHASES.map((_, k) => round(mean(frames.map((f) => f.phases[k])))).join(' / '),
      };
    });
}

// Where the time between two frames went, for frames that came on time (one vsync, up to 20 ms) and late
// ones: per thread of every process in the trace, the mean wall and CPU time of its top-level events in
// the interval. A late interval whose renderer main thread was busy in wall time but not in CPU time
// waited for a core (a shared machine); one busy in CPU time did too much.
function intervalsByThread(events, pid, tid) {
  const names = new Map();
  const procs = new Map();
  for (const e of events) {
    if (e.ph !== 'M') continue;
    if (e.name === 'thread_name') names.set(`${e.pid}:${e.tid}`, e.args.name);
    if (e.name === 'process_name') procs.set(e.pid, e.args.name);
  }
  // Top-level complete events per thread (a nested event lies inside the one before it).
  const tops = new Map();
  for (const e of [...events].filter((x) => x.ph === 'X' && x.dur).sort((a, b) => a.ts - b.ts)) {
    const key = `${e.pid}:${e.tid}`;
    if (!tops.has(key)) tops.set(key, { list: [], end: -1 });
    const t = tops.get(key);
    if (e.ts >= t.end) {
      t.list.push(e);
      t.end = e.ts + e.dur;
    }
  }
  const frames = events
    .filter((e) => e.pid === pid && e.tid === tid && e.ph === 'X' && e.name === 'WebFrameWidgetImpl::BeginMainFrame')
    .map((e) => e.ts)
    .sort((a, b) => a - b);
  const groups = { 'on time': { n: 0, ms: 0, threads: new Map() }, late: { n: 0, ms: 0, threads: new Map() } };
  for (let i = 1; i < frames.length; i++) {
    const [a, b] = [frames[i - 1], frames[i]];
    const g = groups[b - a > 20000 ? 'late' : 'on time'];
    g.n += 1;
    g.ms += (b - a) / 1000;
    for (const [key, { list }] of tops) {
      const s = g.threads.get(key) || { wall: 0, cpu: 0 };
      for (const e of list) {
        const overlap = Math.min(b, e.ts + e.dur) - Math.max(a, e.ts);
        if (overlap <= 0) continue;
        s.wall += overlap / 1000;
        s.cpu += ((e.tdur || 0) * overlap) / e.dur / 1000;
      }
      g.threads.set(key, s);
    }
  }
  const rows = [];
  for (const [group, g] of Object.entries(groups)) {
    if (!g.n) continue;
    const threads = [...g.threads]
      .map(([key, s]) => [key, s.wall / g.n, s.cpu / g.n])
      .filter(([, wall]) => wall >= 0.3)
      .sort((x, y) => y[1] - x[1])
      .slice(0, 8);
    for (const [key, wall, cpu] of threads) {
      const [p] = key.split(':');
      rows.push({
        frames: `${group}: ${g.n}, mean ${(g.ms / g.n).toFixed(1)} ms`,
        thread: `${procs.get(Number(p)) || p} / ${names.get(key) || key}`,
        'wall ms': Number(wall.toFixed(2)),
        'cpu ms': Number(cpu.toFixed(2)),
      });
    }
  }
  return rows;
}

export function summariseTrace(path) {
  const parsed = JSON.parse(readFileSync(path, 'utf8'));
  const events = Array.isArray(parsed) ? parsed : parsed.traceEvents;
  // The page's renderer: the CrRendererMain thread with the most events.
  const mains = events.filter((e) => e.ph === 'M' && e.name === 'thread_name' && e.args && e.args.name === 'CrRendererMain');
  let best = null;
  for (const m of mains) {
    const n = events.reduce((count, e) => count + (e.pid === m.pid && e.tid === m.tid ? 1 : 0), 0);
    if (!best || n > best.n) best = { pid: m.pid, tid: m.tid, n };
  }
  if (!best) throw new Error(`${path}: no renderer main thread`);
  const done = completeEvents(events, best.pid, best.tid).sort((a, b) => a.ts - b.ts);
  const first = done.length ? done[0].ts : 0;
  const last = done.reduce((end, e) => Math.max(end, e.ts + e.dur), first);

  const byName = new Map();
  for (const e of done) {
    const s = byName.get(e.name) || { event: e.name, count: 0, 'cpu ms': 0, 'wall ms': 0, 'max cpu ms': 0 };
    s.count += 1;
    s['cpu ms'] += ms(e.cpu);
    s['wall ms'] += ms(e.dur);
    s['max cpu ms'] = Math.max(s['max cpu ms'], ms(e.cpu));
    byName.set(e.name, s);
  }
  const round = (v) => Number(v.toFixed(1));
  const top = [...byName.values()]
    .sort((a, b) => b['cpu ms'] - a['cpu ms'])
    .slice(0, 24)
    .map((s) => ({ ...s, 'cpu ms': round(s['cpu ms']), 'wall ms': round(s['wall ms']), 'max cpu ms': round(s['max cpu ms']) }));

  const named = (name) => done.filter((e) => e.name === name);
  const cpuOf = (name) => named(name).map((e) => ms(e.cpu));
  // A frame's main-thread work: its animation-frame callbacks and animations, then its lifecycle update
  // (style, layout, paint, commit).
  const begins = cpuOf('WebFrameWidgetImpl::BeginMainFrame');
  const lifecycles = cpuOf('WebFrameWidgetImpl::UpdateLifecycle');
  const calls = cpuOf('FunctionCall');
  const styles = named('UpdateLayoutTree').map((e) => Number(e.args.elementCount) || 0);
  const layouts = named('Layout');
  const dirty = layouts.map((e) => Number((e.args.beginData || {}).dirtyObjects) || 0);
  const total = layouts.map((e) => Number((e.args.beginData || {}).totalObjects) || 0);
  const tasks = named('RunTask');
  const sum = (values) => values.reduce((a, b) => a + b, 0);
  const spread = (values) => `${round(percentile(values, 50))} / ${round(percentile(values, 95))} / ${round(Math.max(0, ...values))}`;
  return {
    byRows: framesByNewRows(events, best.pid, done),
    intervals: intervalsByThread(events, best.pid, best.tid),
    frames: {
      'wall s': round((last - first) / 1e6),
      'main-thread tasks wall / cpu s': `${round(sum(tasks.map((e) => ms(e.dur))) / 1000)} / ${round(sum(tasks.map((e) => ms(e.cpu))) / 1000)}`,
      'frames': begins.length,
      'frame callbacks cpu p50 / p95 / max ms': spread(begins),
      'frame lifecycle cpu p50 / p95 / max ms': spread(lifecycles),
      'style cpu p50 / p95 ms': `${round(percentile(cpuOf('UpdateLayoutTree'), 50))} / ${round(percentile(cpuOf('UpdateLayoutTree'), 95))}`,
      'layout cpu p50 / p95 ms': `${round(percentile(cpuOf('Layout'), 50))} / ${round(percentile(cpuOf('Layout'), 95))}`,
      'paint cpu per frame ms': round(sum(cpuOf('LocalFrameView::RunPaintLifecyclePhase')) / Math.max(1, lifecycles.length)),
      'restyled elements mean / p95 / max': `${round(mean(styles))} / ${percentile(styles, 95)} / ${Math.max(0, ...styles)}`,
      'layouts': layouts.length,
      'dirty layout objects mean / p95 / max': `${round(mean(dirty))} / ${percentile(dirty, 95)} / ${Math.max(0, ...dirty)}`,
      'layout objects max': Math.max(0, ...total),
      'script calls': calls.length,
      'script cpu per call ms': Number(mean(calls).toFixed(3)),
    },
    top,
    longest: longestTasks(tasks, first, (e) => e.dur),
    dearest: longestTasks(tasks, first, (e) => e.cpu),
  };
}

// The main-thread tasks with the most wall (or CPU) time, with both times and when they came (seconds into
// the trace): a long task with little CPU waited for a core; one with much CPU is the page's own work.
function longestTasks(tasks, first, by, count = 8) {
  return [...tasks]
    .sort((a, b) => by(b) - by(a))
    .slice(0, count)
    .map((e) => ({ 'at s': Number(((e.ts - first) / 1e6).toFixed(2)), 'wall ms': Number(ms(e.dur).toFixed(1)), 'cpu ms': Number(ms(e.cpu).toFixed(1)) }));
}

if (import.meta.url === pathToFileURL(process.argv[1] || '').href) {
  const summary = summariseTrace(process.argv[2]);
  console.table(summary.frames);
  console.table(summary.byRows);
  console.table(summary.intervals);
  console.table(summary.top);
  console.table(summary.longest);
  console.table(summary.dearest);
}
