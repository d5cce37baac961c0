// Walks every page of a console site in headless Chromium: logs in when a password is given, then
// loads each route and lets its scripts run. Every JavaScript error, console error and failed
// request is reported with the route it came from. Each page loads at most one jQuery (exactly
// one where it draws anything), and every tree (jsTree) and every graph (Rickshaw) on it is drawn.
// Every form that an "Add ..." button of a page opens is checked the same way; with "advanced",
// one of them must be the advanced objective form with its tree. "/restart" is loaded last, since
// nothing is served after it. Prints one JSON line: {ok, errors, problems, pages}.
//
//   node console_pages_check.js <base url> <fresh profile> <password or ""> <routes, comma-separated> [advanced]
'use strict';
const { openConsolePage, runCheck } = require('./browser_session.js');

const [baseUrl, profile, password, routeText, mode] = process.argv.slice(2);
const routes = routeText.split(',').filter((r) => r.length > 0);
const state = { step: 'launch', errors: [] };
const problems = [];
const pages = [];
const forms = [];  // the "Add ..." buttons seen: { route, value }

// What the page holds once its trees had their time to draw.
async function inspect(page) {
  await page.waitForFunction(() => {
    const ids = [...document.querySelectorAll('input[id^="SELECTED_NODES_IDS_"]')].map((i) => i.id.slice(19));
    return ids.every((id) => { const t = document.getElementById(id); return t && t.querySelector('.jstree-node'); });
  }, { timeout: 10000 }).catch(() => {});
  return page.evaluate(() => {
    const ids = [...new Set([...document.querySelectorAll('input[id^="SELECTED_NODES_IDS_"]')].map((i) => i.id.slice(19)))];
    const drawnTrees = ids.filter((id) => {
      const t = document.getElementById(id);
      return t && t.classList.contains('jstree') && t.querySelector('.jstree-node');
    });
    const charts = [...document.querySelectorAll('[id$="_chart"]')];
    return {
      trees: ids.length,
      drawnTrees: drawnTrees.length,
      charts: charts.length,
      drawnCharts: charts.filter((c) => c.querySelector('svg path')).length,
      jqueries: [...document.scripts].filter((s) => /\/(jquery[\w.-]*|libs|libs_with_rickshaw)\.js$/.test(s.src)).length,
      jquery: window.jQuery ? window.jQuery.fn.jquery : null,
      adds: [...document.querySelectorAll('input[type="submit"]')]
        .filter((b) => /^Add\b/.test(b.value) && !b.disabled).map((b) => b.value),
    };
  });
}

// Loads the route (or follows the action) and records what the page holds and what went wrong.
async function visit(page, route, action) {
  state.step = route;
  const before = state.errors.length;
  let status = null;
  if (action) {
    await action();
  } else {
    const response = await page.goto(baseUrl + route, { waitUntil: 'load' });
    status = response ? response.status() : null;
  }
  const { adds, ...seen } = await inspect(page);
  const entry = { route, url: page.url().slice(baseUrl.length), status, ...seen };
  pages.push(entry);
  if (!action) for (const value of adds) forms.push({ route: entry.url, value });
  for (const error of state.errors.slice(before)) problems.push(route + ': ' + error);
  if (seen.drawnTrees !== seen.trees) problems.push(route + ': ' + (seen.trees - seen.drawnTrees) + ' tree(s) not drawn');
  if (seen.drawnCharts !== seen.charts) problems.push(route + ': ' + (seen.charts - seen.drawnCharts) + ' graph(s) not drawn');
  if (seen.jqueries > 1) problems.push(route + ': ' + seen.jqueries + ' jQuery scripts');
  if ((seen.trees > 0 || seen.charts > 0) && seen.jqueries !== 1) problems.push(route + ': draws without one jQuery');
  return entry;
}

async function main() {
  const { browser, page } = await openConsolePage(profile, state);
  try {
    if (password) {
      state.step = 'log in';
      await page.goto(baseUrl + '/auth/login', { waitUntil: 'load' });
      await page.type('#username', 'velun');
      await page.type('#password', password);
      await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click('#submit')]);
      if (page.url().includes('/auth/login')) throw new Error('the login failed: ' + page.url());
    }
    for (const route of routes.filter((r) => r !== '/restart')) await visit(page, route);
    const seenForms = new Set();
    for (const { route, value } of forms) {
      if (seenForms.has(route + value)) continue;
      seenForms.add(route + value);
      await page.goto(baseUrl + route, { waitUntil: 'load' });
      const button = 'input[type="submit"][value="' + value + '"]';
      const form = await visit(page, route + ' ' + value, () => Promise.all([
        page.waitForNavigation({ waitUntil: 'load' }), page.click(button)]));
      if (form.drawnTrees > 0) {
        // A click in the tree runs the form's own script.
        state.step = route + ' ' + value + ': a click in the tree';
        const before = state.errors.length;
        await page.click('.jstree-anchor');
        for (const error of state.errors.slice(before)) problems.push(state.step + ': ' + error);
      }
    }
    if (mode === 'advanced') {
      const form = pages.find((p) => p.route.endsWith(' Add Advanced Policy'));
      if (!form || !form.url.startsWith('/setAdvObjective')) problems.push('no advanced objective form: ' + JSON.stringify(form));
      else if (form.trees === 0) problems.push('the advanced objective form holds no tree');
    }
    if (routes.includes('/restart')) await visit(page, '/restart');
    const ok = problems.length === 0;
    console.log(JSON.stringify({ ok, errors: state.errors, problems, pages }));
  } finally {
    await browser.close();
  }
}

runCheck(main, state);
