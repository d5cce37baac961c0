// Drives headless Chromium through the agent's console: the login page and its script, the
// status page in the frame with its script. Prints one JSON line: {ok, errors, ...}; every
// JavaScript error, failed request and console error of the pages is reported. Then the
// destination page: its script switches the controls, and a new destination is posted. Takes a
// screenshot of the destination page after the post.
//
//   node agent_console_check.js <base url> <fresh profile directory> <password> <screenshot.png>
'use strict';
const { openConsolePage, runCheck } = require('../browser/browser_session.js');
const { logInAndPostDestination } = require('./console_user_steps.js');

const [baseUrl, profile, password, screenshot] = process.argv.slice(2);
const state = { step: 'launch', errors: [] };

async function main() {
  const { browser, page } = await openConsolePage(profile, state);
  try {
    const seen = await logInAndPostDestination(page, baseUrl, password, state, screenshot);
    console.log(JSON.stringify({ ok: state.errors.length === 0, errors: state.errors, ...seen }));
  } finally {
    await browser.close();
  }
}

runCheck(main, state);
