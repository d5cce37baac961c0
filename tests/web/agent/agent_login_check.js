// Drives headless Chromium through the agent's login: the status page sends it to the login page,
// whose style sheet and script load; the password is posted and the console's first page loads in
// its frame with everything it asks for. Prints one JSON line: {ok, errors, responses}; every
// failed request, every reply of 400 or more, JavaScript error and console error is in errors.
//
// With a gate directory, the person at the browser takes their time: once the login page is shown
// the check writes the file "shown" there and types the password only when the file "go" appears.
//
//   node agent_login_check.js <base url> <fresh profile directory> <password> [gate directory]
'use strict';
const fs = require('fs');
const path = require('path');
const { openConsolePage, runCheck } = require('../browser/browser_session.js');
const { logIn } = require('./console_user_steps.js');

const [baseUrl, profile, password, gate] = process.argv.slice(2);

async function waitAtTheGate() {
  fs.writeFileSync(path.join(gate, 'shown'), '');
  for (let waited = 0; !fs.existsSync(path.join(gate, 'go')); waited += 50) {
    if (waited > 120000) throw new Error('no go at the gate');
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}
const state = { step: 'launch', errors: [], responses: [] };

async function main() {
  const { browser, page } = await openConsolePage(profile, state);
  page.on('response', (r) => {
    state.responses.push(r.status() + ' ' + r.url().replace(baseUrl, ''));
    if (r.status() >= 400) state.errors.push('status ' + r.status() + ': ' + r.url());
  });
  try {
    await logIn(page, baseUrl, password, state, gate ? waitAtTheGate : null);
    console.log(JSON.stringify({ ok: state.errors.length === 0, errors: state.errors, responses: state.responses }));
  } finally {
    await browser.close();
  }
}

runCheck(main, state);
