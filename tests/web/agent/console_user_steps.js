// What the console's browser checks do on a page, shared by the one-off checks and the browser
// that stays open through a test: each step names itself in state.step, and a failed step throws.
'use strict';

// The status page sends a fresh browser to the login page, whose style sheet and script load; the
// password is posted and the console's first page loads in its frame with everything it asks for.
// With atTheGate, the person at the browser takes their time on the login page: it is awaited
// before the password is typed.
async function logIn(page, baseUrl, password, state, atTheGate) {
  state.step = 'open the status page';
  await page.goto(baseUrl + '/status', { waitUntil: 'load' });
  if (!page.url().endsWith('/auth/login')) throw new Error('not sent to the login page: ' + page.url());
  if (atTheGate) {
    state.step = 'wait at the gate';
    await atTheGate();
  }
  state.step = 'log in';
  await page.type('#username', 'velun');
  await page.type('#password', password);
  await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click('#submit')]);
  if (page.url().includes('/auth')) throw new Error('the login was not taken: ' + page.url());
  // The style sheets apply: the frame's icon font is drawn.
  state.step = 'the frame is styled';
  const iconFont = await page.evaluate(() => getComputedStyle(document.querySelector('.sidebar-list i.fa')).fontFamily);
  if (!/FontAwesome/.test(iconFont)) throw new Error('the icon font is not applied: ' + iconFont);
}

// The login page and its script, the status page in the frame with its script; then the
// destination page: its script switches the controls, and a new destination is posted. With a
// screenshot path, the destination page after the post is drawn there. Returns what was seen.
async function logInAndPostDestination(page, baseUrl, password, state, screenshot) {
  state.step = 'open the status page';
  await page.goto(baseUrl + '/status', { waitUntil: 'load' });
  if (!page.url().endsWith('/auth/login')) throw new Error('not sent to the login page: ' + page.url());
  state.step = 'the login button waits for a user name';
  if (!(await page.$eval('#submit', (e) => e.disabled))) throw new Error('the login button is enabled while empty');
  await page.type('#username', 'velun');
  await page.type('#password', password);
  if (await page.$eval('#submit', (e) => e.disabled)) throw new Error('the login button stays disabled');
  state.step = 'log in';
  await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click('#submit')]);
  // The agent's own console leads to its root, which shows the status page in the frame; there the
  // sidebar marks no item, and the restart shows only once something waits to be applied.
  if (!/\/(status)?$/.test(page.url())) throw new Error('the login did not lead to the status page: ' + page.url());
  const atRoot = !page.url().endsWith('/status');

  state.step = 'the frame script ran';
  const frame = await page.evaluate(() => ({
    sidebarShown: !document.querySelector('.sidebar-list').classList.contains('hidden'),
    selected: (document.querySelector('.sidebar-list a.selected') || {}).textContent,
    icons: document.querySelectorAll('.sidebar-list li a i.fa').length,
    items: document.querySelectorAll('.sidebar-list li').length,
    restartShown: !document.querySelector('.service-action.applied').classList.contains('hidden'),
    agentName: document.querySelector('.agent-name').textContent,
    iconFont: getComputedStyle(document.querySelector('.sidebar-list i.fa')).fontFamily,
  }));
  if (!frame.sidebarShown || frame.icons !== frame.items || (!atRoot && !frame.restartShown) ||
      /velun/i.test(frame.agentName) || (!atRoot && (frame.selected || '').trim() !== 'Audit Service Status')) {
    throw new Error('the frame script did not run as expected: ' + JSON.stringify(frame));
  }

  state.step = 'open the destination page';
  await page.goto(baseUrl + '/network', { waitUntil: 'load' });
  state.step = 'the page script switches the controls';
  const before = await page.evaluate(() => ({
    key: document.getElementById('NetworkOutput1_PROTOCOL_TLSAUTHKEY').disabled,
    custom: document.getElementById('NetworkOutput1_DELIMITER_CUSTOM').disabled,
    idInput: document.getElementById('EventSourceIdInput').disabled,
    idType: document.getElementById('EventSourceIdType').value,
  }));
  await page.select('#NetworkOutput1_PROTOCOL', 'TLS_AUTH');
  await page.select('#EventSourceIdType', '1');
  const after = await page.evaluate(() => ({
    key: document.getElementById('NetworkOutput1_PROTOCOL_TLSAUTHKEY').disabled,
    idInput: document.getElementById('EventSourceIdInput').disabled,
    footer: document.getElementById('evt_source_id_footer').textContent,
  }));
  // A console that took this post before shows the source identifier it saved, its input open.
  if (!before.key || !before.custom || before.idInput !== (before.idType !== '1') || after.key || after.idInput ||
      !after.footer.startsWith('This value will be included in each event.')) {
    throw new Error('the destination script did not switch the controls: ' + JSON.stringify({ before, after }));
  }
  state.step = 'post a new destination';
  await page.select('#NetworkOutput1_PROTOCOL', 'TCP');
  for (const [field, value] of [['#NetworkOutput1_DNSNAME', 'browser.example'], ['#EventSourceIdInput', 'browser-site']]) {
    await page.$eval(field, (e) => { e.value = ''; });
    await page.type(field, value);
  }
  await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click('#ui_submit')]);
  const saved = await page.content();
  if (!saved.includes('Configuration Settings updated successfully')) throw new Error('the post was not saved');
  if (!page.url().endsWith('/network')) throw new Error('the post did not return to the page: ' + page.url());
  if (screenshot) await page.screenshot({ path: screenshot, fullPage: true });
  return { frame, before, after };
}

module.exports = { logIn, logInAndPostDestination };
