// Sanctions over time as SVG: per bucket the enforced and the recorded
// sanctions as stacked bars, the bans in force and the hits as lines. Shapes
// are made with createElementNS and coloured by class.
import { el, fmtNumber, fmtTime } from './core.js';

const NS = 'http://www.w3.org/2000/svg';
const W = 800;
const H = 200;
const PAD = 24;

export function svg(tag, attrs = {}, ...children) {
  const node = document.createElementNS(NS, tag);
  for (const [k, v] of Object.entries(attrs)) if (v !== undefined && v !== null) node.setAttribute(k, String(v));
  for (const c of children) if (c) node.append(c instanceof Node ? c : document.createTextNode(String(c)));
  return node;
}

function line(points, cls) {
  if (!points.length) return null;
  return svg('polyline', { class: cls, points: points.map(([x, y]) => `${x.toFixed(1)},${y.toFixed(1)}`).join(' ') });
}

// The chart of a series answer; an empty answer draws an empty frame.
export function drawChart(series) {
  const buckets = series?.buckets || [];
  const n = buckets.length;
  const top = Math.max(1, ...buckets.map((b) => b.enforced + b.recorded));
  const lineTop = Math.max(1, ...buckets.map((b) => Math.max(b.in_force, b.hits + b.test_hits)));
  const slot = n ? (W - 2 * PAD) / n : 0;
  const y = (v, max) => H - PAD - (v / max) * (H - 2 * PAD);
  const root = svg('svg', { class: 'chart', viewBox: `0 0 ${W} ${H}`, role: 'img', 'aria-label': 'Sanctions over time' });
  root.append(svg('line', { class: 'axis', x1: PAD, y1: H - PAD, x2: W - PAD, y2: H - PAD }));
  const inForce = [];
  const hits = [];
  buckets.forEach((b, i) => {
    const x = PAD + i * slot;
    const w = Math.max(slot - 1, 0.5);
    const enforcedTop = y(b.enforced, top);
    const g = svg('g', { class: 'bucket', 'data-at': b.at },
      svg('title', {}, `${fmtTime(b.at)}: ${fmtNumber(b.enforced)} enforced, ${fmtNumber(b.recorded)} recorded, ${fmtNumber(b.in_force)} in force, ${fmtNumber(b.hits)} hits`),
      svg('rect', { class: 'bar enforced', x: x.toFixed(1), y: enforcedTop.toFixed(1), width: w.toFixed(1), height: (H - PAD - enforcedTop).toFixed(1) }),
      svg('rect', { class: 'bar recorded', x: x.toFixed(1), y: y(b.enforced + b.recorded, top).toFixed(1), width: w.toFixed(1), height: (enforcedTop - y(b.enforced + b.recorded, top)).toFixed(1) }));
    root.append(g);
    inForce.push([x + w / 2, y(b.in_force, lineTop)]);
    hits.push([x + w / 2, y(b.hits + b.test_hits, lineTop)]);
  });
  const a = line(inForce, 'line in-force');
  const h = line(hits, 'line hits');
  if (a) root.append(a);
  if (h) root.append(h);
  root.append(svg('text', { class: 'label', x: PAD, y: PAD - 8 }, `${fmtNumber(top)} sanctions per ${series?.step || 'step'}`));
  return el('figure', { class: 'chart-box' }, root,
    el('figcaption', { class: 'legend' },
      el('span', { class: 'key enforced' }, 'enforced'), el('span', { class: 'key recorded' }, 'recorded'),
      el('span', { class: 'key in-force' }, 'bans in force'), el('span', { class: 'key hits' }, 'hits')));
}
