// A user's browser that is open before the test's floods start, as an operator's is: headless
// Chromium launched once, then asked to log in (or log in and post the destination page's form)
// as many times as the test needs, each time in a fresh browser context of its own (no cookies,
// no sessions), as a first-time user would.
//
// The test asks through files in the work directory: once the browser runs, the file "ready"
// appears; the test writes "<n>.ask" (n = 1, 2, ...), a JSON object {check: "login" | "post", url,
// password}, and the answer comes as "<n>.json", the one JSON line a check prints ({ok, errors,
// ...}). The file "stop" closes the browser.
//
//   node agent_browser_user.js <fresh profile directory> <work directory>
'use strict';
const fs = require('fs');
const path = require('path');
const { launchBrowser, watchPage } = require('../browser/browser_session.js');
const { logIn, logInAndPostDestination } = require('./console_user_steps.js');

const [profile, work] = process.argv.slice(2);
// Starting Chromium is not what the tests look at: on a machine busy with their floods it may take
// longer than puppeteer's 30 s.
const LAUNCH_PATIENCE_MS = 180000;
const at = (name) => path.join(work, name);
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Writes the answer whole: the test reads it once its name appears.
function answer(n, result) {
  fs.writeFileSync(at(n + '.part'), JSON.stringify(result) + '\n');
  fs.renameSync(at(n + '.part'), at(n + '.json'));
}

async function runAsked(browser, ask) {
  const state = { step: 'open a fresh context', errors: [], responses: [] };
  const context = await browser.createBrowserContext();
  try {
    const page = await context.newPage();
    watchPage(page, state);
    page.on('response', (r) => {
      state.responses.push(r.status() + ' ' + r.url().replace(ask.url, ''));
      if (ask.check === 'login' && r.status() >= 400) state.errors.push('status ' + r.status() + ': ' + r.url());
    });
    const seen = ask.check === 'post' ? await logInAndPostDestination(page, ask.url, ask.password, state)
                                      : await logIn(page, ask.url, ask.password, state);
    return { ok: state.errors.length === 0, ...state, ...seen };
  } catch (e) {
    return { ok: false, error: String(e), ...state };
  } finally {
    await context.close();
  }
}

async function main() {
  const browser = await launchBrowser(profile, LAUNCH_PATIENCE_MS);
  try {
    fs.writeFileSync(at('ready'), '');
    for (let n = 1; !fs.existsSync(at('stop'));) {
      if (!fs.existsSync(at(n + '.ask'))) {
        await pause(20);
        continue;
      }
      answer(n, await runAsked(browser, JSON.parse(fs.readFileSync(at(n + '.ask'), 'utf8'))));
      ++n;
    }
  } finally {
    await browser.close();
  }
}

main().catch((e) => {
  console.log(JSON.stringify({ ok: false, error: String(e), step: 'launch' }));
  process.exit(1);
});
