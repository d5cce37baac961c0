// Shared by the console's browser checks: headless Chromium on a fresh profile, with a page whose
// JavaScript errors, console errors and failed requests are collected, and the one JSON line a
// check prints when it fails.
'use strict';
const puppeteer = require('puppeteer-core');

// Headless Chromium on the profile; launchPatience (ms) is how long its start may take, puppeteer's
// 30 s unless given.
function launchBrowser(profile, launchPatience) {
  return puppeteer.launch({
    executablePath: process.env.VELUN_CHROMIUM || '/usr/bin/chromium',
    headless: false,  // the flag below says it: the browser's own headless mode
    ignoreHTTPSErrors: true,  // the console's certificate is a fresh self-signed one
    userDataDir: profile,
    timeout: launchPatience,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
           '--disable-background-networking', '--disable-component-update', '--disable-sync',
           '--window-size=1024,768'],
  });
}

// state: { step, errors }; the page's JavaScript errors, console errors and failed requests are
// added to its errors.
function watchPage(page, state) {
  page.setDefaultTimeout(30000);
  page.on('pageerror', (e) => state.errors.push('pageerror: ' + e.message));
  page.on('console', (m) => { if (m.type() === 'error') state.errors.push('console: ' + m.text()); });
  page.on('requestfailed', (r) => state.errors.push('requestfailed: ' + r.url() + ' ' + r.failure().errorText));
}

// A fresh browser on the profile with one page, watched for the check's state.
async function openConsolePage(profile, state) {
  const browser = await launchBrowser(profile);
  try {
    const page = await browser.newPage();
    watchPage(page, state);
    return { browser, page };
  } catch (e) {
    await browser.close();
    throw e;
  }
}

// Runs the check; when it throws, prints {ok: false, error, step, errors, ...} (the whole state) and
// exits with 1.
function runCheck(check, state) {
  check().catch((e) => {
    console.log(JSON.stringify({ ok: false, error: String(e), ...state }));
    process.exit(1);
  });
}

module.exports = { launchBrowser, watchPage, openConsolePage, runCheck };
