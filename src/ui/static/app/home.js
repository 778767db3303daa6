// The home page: the top bar, the chart, the map and the side panel above
// the sanctions feed (or the Watching tab). One facets and one series
// request per refresh serve the chart, the map and the panel.
import { el, fill, on } from './core.js';
import { api } from './api.js';
import { page } from './router.js';
import { every } from './refresh.js';
import { drawChart } from './chart.js';
import { drawMap } from './map.js';
import { hideRail, showRail } from './rail.js';
import { drawFigures, drawLatest, lookupForm } from './topbar.js';
import { apiParams, deltaList, feedStatus, filterBar, hitsParams, hitsTable, readFilter, sanctionsTable, watchedTable, WINDOWS, writeFilter } from './feed.js';
import { openCountry } from './address.js';
import { openExport } from './export.js';

const FEED_ROWS = 50;

function render(main, ctx) {
  let filter = readFilter();
  const watching = ctx.tab === 'watching';
  const hitsTab = ctx.tab === 'hits';
  const figures = el('div', { class: 'figures' });
  const latest = el('div', { class: 'latest-box' });
  const chart = el('div', { class: 'chart-holder' });
  const map = el('div', { class: 'map-holder' });
  const bar = el('div', {});
  const status = el('p', { class: 'muted', role: 'status' });
  const list = el('div', { class: 'table-wrap' });
  const tabs = el('nav', { class: 'tabs', 'aria-label': 'Tabs' },
    el('a', { href: '#sanctions', class: watching ? null : 'active' }, 'Sanctions'),
    el('a', { href: '#watching', class: watching ? 'active' : null }, 'Watching'),
    el('a', { href: '#hits', class: hitsTab ? 'active' : null }, 'Hits'));
  fill(main, el('div', { class: 'home' },
    el('h1', {}, 'Fleet activity'),
    el('section', { class: 'topbar card' }, lookupForm(), figures, latest),
    el('section', { class: 'overview' }, el('div', { class: 'card' }, chart), el('div', { class: 'card' }, map)),
    el('section', { class: 'card' }, bar, tabs, status, list)));

  const held = { feed: null, series: null, facets: null };
  const sanctions = deltaList('sanctions', (r) => String(r.id));
  const watched = deltaList('watched', (r) => `${r.value}|${r.rule}|${r.agent}`);
  const hits = deltaList('watched', (r) => `${r.value}|${r.rule}|${r.agent}`);
  let generation = 0;

  const narrow = (key, value) => change({ ...filter, [key]: value });
  const exportButton = () => el('button', { type: 'button', class: 'ghost', 'data-role': 'export',
    onclick: () => openExport(apiParams(filter)) }, 'Export…');
  function change(next) {
    filter = next;
    writeFilter(filter);
    sanctions.reset();
    watched.reset();
    hits.reset();
    fill(bar, filterBar(filter, change), exportButton());
    refresh();
  }

  async function loadFeed(mine) {
    const p = apiParams(filter);
    p.set('limit', String(FEED_ROWS));
    if (filter.evidence) p.set('evidence', '1');
    const { answer, list: rows } = await sanctions.fetch('/v1/sanctions', p);
    if (mine !== generation) return;
    held.feed = { total: answer.total, list: rows };
    drawLatest(latest, rows);
    if (!watching && !hitsTab) {
      status.textContent = feedStatus(answer.total, rows.length);
      fill(list, sanctionsTable(rows, narrow));
    }
  }

  async function loadWatched(mine) {
    const p = apiParams(filter, { since: false });
    p.set('limit', String(FEED_ROWS));
    p.set('gone', '1');
    if (!filter.evidence) p.set('evidence', '0');
    const { answer, list: rows } = await watched.fetch('/v1/watched', p);
    if (mine !== generation) return;
    status.textContent = answer.total ? `${answer.total} addresses watched now.` : 'No address is being watched now.';
    fill(list, watchedTable(rows));
  }

  async function loadHits(mine) {
    const { answer, list: rows } = await hits.fetch('/v1/hits', hitsParams(filter, FEED_ROWS));
    if (mine !== generation) return;
    status.textContent = answer.total ? `${answer.total} hit episodes in the window, the latest ${rows.length} shown.` : 'No hit episode in this window.';
    fill(list, hitsTable(rows));
  }

  async function loadOverview(mine) {
    const facetsQ = apiParams(filter);
    facetsQ.append('facet', 'agent');
    facetsQ.append('facet', 'user');
    const seriesQ = apiParams(filter, { since: false });
    seriesQ.set('window', `${WINDOWS[filter.win] / 3600}h`);
    const [facets, series] = await Promise.allSettled([
      api('GET', `/v1/sanctions/facets?${facetsQ}`),
      api('GET', `/v1/sanctions/series?${seriesQ}`)]);
    if (mine !== generation) return;
    if (series.status === 'fulfilled') {
      held.series = series.value;
      fill(chart, drawChart(series.value));
    } else {
      fill(chart, el('p', { class: 'error' }, series.reason.message));
    }
    if (facets.status === 'fulfilled') {
      held.facets = facets.value;
      showRail(facets.value, filter, narrow);
      const drawn = await drawMap(facets.value.countries, (code) => openCountry(code, { narrow: (c) => narrow('country', c) }));
      if (mine === generation) fill(map, drawn);
    } else {
      fill(map, el('p', { class: 'error' }, facets.reason.message));
    }
  }

  async function refresh() {
    const mine = ++generation;
    const steps = [loadFeed(mine), loadOverview(mine)];
    if (watching) steps.push(loadWatched(mine));
    if (hitsTab) steps.push(loadHits(mine));
    const done = await Promise.allSettled(steps);
    const failed = done.find((d) => d.status === 'rejected');
    if (failed && mine === generation) status.textContent = failed.reason?.message || String(failed.reason);
    if (mine === generation) drawFigures(figures, held);
  }

  fill(bar, filterBar(filter, change), exportButton());
  drawFigures(figures, held);
  refresh();
  const stop = every(refresh);
  // A session that ended polls no more: each refused poll would count
  // against this address.
  const off = on('signed-out', stop);
  return () => {
    stop();
    off();
    hideRail();
  };
}

page('', { title: 'Home', render });
