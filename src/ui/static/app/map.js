// The world map coloured by how many sanctions each country sent, from
// world.json (Natural Earth outlines, one path per two-letter code); the
// countries too small to draw are spots from the table below.
import { el, fmtNumber } from './core.js';
import { svg } from './chart.js';

// Code, longitude, latitude of countries too small for the outlines.
const SPOTS = [
  ['AD', 1.5, 42.5], ['AG', -61.8, 17.1], ['BB', -59.5, 13.2], ['BH', 50.6, 26.0], ['BM', -64.8, 32.3],
  ['CV', -23.6, 15.1], ['DM', -61.4, 15.4], ['FO', -7.0, 62.0], ['GD', -61.7, 12.1], ['GI', -5.4, 36.1],
  ['HK', 114.2, 22.3], ['KM', 43.3, -11.7], ['KN', -62.8, 17.3], ['LC', -61.0, 13.9], ['LI', 9.6, 47.2],
  ['MC', 7.4, 43.7], ['MO', 113.5, 22.2], ['MT', 14.4, 35.9], ['MU', 57.6, -20.3], ['MV', 73.5, 4.2],
  ['PS', 35.2, 31.9], ['SC', 55.5, -4.7], ['SG', 103.8, 1.35], ['SM', 12.45, 43.9], ['ST', 6.6, 0.3],
  ['TO', -175.2, -21.2], ['VA', 12.45, 41.9], ['VC', -61.2, 13.2], ['WS', -172.1, -13.8], ['KI', 173.0, 1.4],
  ['FM', 158.2, 6.9], ['MH', 171.2, 7.1], ['PW', 134.6, 7.5], ['NR', 166.9, -0.5], ['TV', 179.2, -8.5],
  ['AW', -70.0, 12.5], ['CW', -69.0, 12.2], ['JE', -2.1, 49.2], ['GG', -2.6, 49.5], ['IM', -4.5, 54.2],
  ['RE', 55.5, -21.1], ['MQ', -61.0, 14.6], ['GP', -61.6, 16.2], ['GF', -53.1, 3.9], ['YT', 45.2, -12.8],
];
const W = 1000;
const H = 500;

let outlines = null;
async function loadOutlines() {
  if (!outlines) {
    outlines = fetch('/ui/world.json', { credentials: 'same-origin' })
      .then((r) => (r.ok ? r.json() : {}))
      .catch(() => ({}));
  }
  return outlines;
}

// One of five shades by the share of the largest count.
function shade(n, max) {
  if (!n) return 'land';
  return `land s${Math.min(5, 1 + Math.floor((4 * Math.log1p(n)) / Math.log1p(max)))}`;
}

// The map of a facets answer's countries; onPick narrows by a country.
export async function drawMap(countries, onPick) {
  const shapes = await loadOutlines();
  const counts = new Map((countries || []).map((c) => [c.key, c.n + (c.h || 0)]));
  const max = Math.max(1, ...counts.values());
  const root = svg('svg', { class: 'map', viewBox: `0 0 ${W} ${H}`, role: 'img', 'aria-label': 'Sanctions by country' });
  for (const [code, d] of Object.entries(shapes)) {
    const n = counts.get(code) || 0;
    const p = svg('path', { d, class: shade(n, max), 'data-code': code }, svg('title', {}, n ? `${code}: ${fmtNumber(n)}` : code));
    if (n) p.addEventListener('click', () => onPick(code));
    root.append(p);
  }
  for (const [code, lon, lat] of SPOTS) {
    const n = counts.get(code) || 0;
    if (!n || shapes[code]) continue;
    const c = svg('circle', { class: `spot ${shade(n, max)}`, 'data-code': code, r: 4, cx: (((lon + 180) / 360) * W).toFixed(1), cy: (((90 - lat) / 180) * H).toFixed(1) },
      svg('title', {}, `${code}: ${fmtNumber(n)}`));
    c.addEventListener('click', () => onPick(code));
    root.append(c);
  }
  return el('figure', { class: 'map-box' }, root);
}
