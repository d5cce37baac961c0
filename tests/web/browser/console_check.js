// Drives headless Chromium through a console: the login, the form page with its tree, a post of
// the form. Prints one JSON line: {ok, errors, ...}; every JavaScript error, failed request and
// console error of the pages is reported. Takes a screenshot of the page after the post.
//
//   node console_check.js <base url> <password> <screenshot.png> <fresh profile directory>
'use strict';
const { openConsolePage, runCheck } = require('./browser_session.js');

const [baseUrl, password, screenshot, profile] = process.argv.slice(2);
const state = { step: 'launch', errors: [] };

async function main() {
  const { browser, page } = await openConsolePage(profile, state);
  try {
    state.step = 'open the form page';
    await page.goto(baseUrl + '/form', { waitUntil: 'load' });
    if (!page.url().endsWith('/auth/login')) throw new Error('not sent to the login page: ' + page.url());
    state.step = 'log in';
    await page.type('#password', password);
    await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click('#login')]);
    if (!page.url().endsWith('/form')) throw new Error('the login did not lead to the form: ' + page.url());

    // jsTree has drawn the tree: a node can be selected through it.
    state.step = 'wait for the tree';
    await page.waitForSelector('#tree .jstree-anchor');
    state.step = 'fill the form';
    await page.type('#name', 'browser host');
    await page.select('#level', '2');
    await page.click('#enabled');
    await page.evaluate(() => $('#tree').jstree(true).select_node('logon.failure'));
    const selected = await page.$eval('#SELECTED_NODES_IDS_tree', (e) => e.value);
    state.step = 'post the form';
    await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click('#save')]);
    const text = await page.content();
    if (!text.includes('Configuration Settings updated successfully')) throw new Error('the post was not saved');
    // The success notice's icon is drawn with the icon font.
    const icons = await page.evaluate(() => getComputedStyle(document.querySelector('.fa')).fontFamily);
    await page.waitForSelector('#tree .jstree-anchor');
    await page.screenshot({ path: screenshot, fullPage: true });
    console.log(JSON.stringify({ ok: state.errors.length === 0, errors: state.errors, selected, icons }));
  } finally {
    await browser.close();
  }
}

runCheck(main, state);
