// The index page in Chromium against a real server and database: facts, subscribing, live messages, refusals.
import path from 'node:path';

import {check, checkEqual, launchBrowser, notify, requireEnv, runTest, startServer, stopServer, subscribe, waitFor, waitForListen} from './harness.mjs';

const kAppName = `tolvane-e2e-index-${process.pid}`;
// Allowed by the glob pattern; a name of its own so that parallel runs never share it.
const auditChannel = `audit_e2e_${process.pid}`;

function subscriptionState(page, channel) {
  return page.locator(`#subscriptions .subscription[data-channel="${channel}"] .state`).getAttribute('data-state');
}

async function waitForState(page, channel, wanted) {
  let seen;
  await waitFor(`subscription '${channel}' to be ${wanted.join(' or ')}`, async () => {
    seen = await subscriptionState(page, channel);
    return wanted.includes(seen);
  }).catch((error) => {
    throw new Error(`${error.message}; its state stayed ${JSON.stringify(seen)}`);
  });
}

// Channel and payload of every message on the page, top (newest) first.
function messages(page) {
  return page.$$eval(
      '#messages .message',
      (items) =>
          items.map((item) => ({channel: item.dataset.channel, payload: item.querySelector('.payload').textContent})));
}

async function waitForMessageCount(page, n) {
  await waitFor(`${n} messages on the page`, async () => {
    const list = await messages(page);
    return list.length >= n ? list : false;
  });
  const list = await messages(page);
  checkEqual(list.length, n, 'number of messages on the page');
  return list;
}

async function countText(page, channel) {
  return page.textContent(`#subscriptions .subscription[data-channel="${channel}"] .count`);
}

await runTest('index page', async () => {
  const source = requireEnv('TOLVANE_SOURCE');
  const build = requireEnv('TOLVANE_BUILD');
  const server = await startServer(
      {TL_ASSETSPATH: path.join(source, 'assets'), TL_CHANNELS: 'orders audit_*'}, {appName: kAppName});
  const base = `ws://127.0.0.1:${server.port}`;

  const browser = await launchBrowser();
  const page = await browser.newPage({viewport: {width: 1000, height: 800}});
  const pageErrors = [];
  page.on('pageerror', (error) => pageErrors.push(error.message));
  const socketErrors = [];
  page.on('websocket', (ws) => ws.on('socketerror', (error) => socketErrors.push({url: ws.url(), error})));

  const response = await page.goto(server.url + '/', {waitUntil: 'load'});
  checkEqual(response.status(), 200, 'status of the index page');
  check(
      (response.headers()['content-type'] || '').startsWith('text/html'),
      `index page content type: ${response.headers()['content-type']}`);
  checkEqual(await page.textContent('#base-url'), base, '#base-url');
  checkEqual(await page.textContent('#patterns'), 'orders, audit_*', '#patterns');
  // The same values reach the page's script, escaped for that place.
  checkEqual(await page.evaluate(() => SERVER_BASE_URL), base, 'SERVER_BASE_URL in the page script');
  checkEqual(await page.evaluate(() => SERVER_PATTERNS), 'orders, audit_*', 'SERVER_PATTERNS in the page script');

  await page.fill('#channel-input', 'orders');
  checkEqual(await page.textContent('#channel-url'), `WebSocket URL: ${base}/listen/orders`, 'hint while typing');
  await page.click('#subscribe');
  await waitForState(page, 'orders', ['open']);
  await waitForListen(kAppName, 'orders');

  // JSON is shown re-indented; markup in a payload stays text.
  const first = '{"order":1,"note":"<b>café</b> & \\"co\\""}';
  await notify('orders', first);
  let list = await waitForMessageCount(page, 1);
  checkEqual(list[0].channel, 'orders', 'channel of the first message');
  checkEqual(list[0].payload, JSON.stringify(JSON.parse(first), null, 2), 'payload of the first message');
  checkEqual(await page.locator('#messages .payload b').count(), 0, 'elements made from payload markup');
  checkEqual(await countText(page, 'orders'), '1 message', 'orders counter after one message');

  const second = 'second \'order\' — ünïcode ✓ <i>x</i>';
  await notify('orders', second);
  list = await waitForMessageCount(page, 2);
  checkEqual(
      list.map((m) => m.payload).join('\n---\n'), [second, JSON.stringify(JSON.parse(first), null, 2)].join('\n---\n'),
      'payloads, newest first');
  checkEqual(await countText(page, 'orders'), '2 messages', 'orders counter after two messages');
  checkEqual(await page.textContent('#total'), '2 received', 'total counter');

  await subscribe(page, auditChannel);
  await waitForState(page, auditChannel, ['open']);
  await waitForListen(kAppName, auditChannel);
  await notify(auditChannel, '');
  list = await waitForMessageCount(page, 3);
  checkEqual(list[0].channel, auditChannel, 'channel of the audit message');
  checkEqual(list[0].payload, '(empty payload)', 'an empty payload');

  // A name no pattern allows: the handshake is refused, the page never shows it open.
  await page.evaluate(() => {
    window.secretStates = [];
    new MutationObserver((records) => {
      for (const r of records) {
        const item = r.target.closest && r.target.closest('.subscription[data-channel="secret"]');
        if (item && r.target.classList.contains('state')) window.secretStates.push(r.target.dataset.state);
      }
    }).observe(document.getElementById('subscriptions'), {
      subtree: true,
      attributes: true,
      attributeFilter: ['data-state']
    });
  });
  await subscribe(page, 'secret');
  // State and reason are read together: the page's retry timer soon turns both to "connecting".
  let shown;
  await waitFor('the refused channel to be shown failing with its reason', async () => {
    shown = await page.$eval(
        '#subscriptions .subscription[data-channel="secret"]', (item) => ({
                                                                 state: item.querySelector('.state').dataset.state,
                                                                 why: item.querySelector('.why').textContent,
                                                               }));
    return ['reconnecting', 'closed'].includes(shown.state) && shown.why.startsWith('could not connect');
  }).catch((error) => {
    throw new Error(`${error.message}; last shown: ${JSON.stringify(shown)}`);
  });
  await waitFor(
      'the server to log the refusal',
      () => server.log.includes('Web socket creation request invalid channel \'secret\''));
  await waitFor(
      'the browser to report the refused handshake',
      () => socketErrors.some((e) => e.url.endsWith('/listen/secret') && e.error.includes('403')));

  // Nothing sent on the refused channel reaches the page; a later message on an open one does.
  await notify('secret', 'must not appear');
  await notify('orders', 'third');
  list = await waitForMessageCount(page, 4);
  checkEqual(list[0].payload, 'third', 'newest message after the refused channel');
  check(list.every((m) => m.channel !== 'secret'), 'a message of the refused channel reached the page');
  checkEqual(await countText(page, 'secret'), '0 messages', 'secret counter');
  checkEqual(await countText(page, 'orders'), '3 messages', 'orders counter at the end');
  const secretStates = await page.evaluate(() => window.secretStates);
  check(!secretStates.includes('open'), `the refused channel was shown open: ${secretStates.join(', ')}`);

  const shot = path.join(build, 'e2e-index.png');
  await page.screenshot({path: shot, fullPage: true, animations: 'disabled'});
  console.log(`screenshot: ${shot}`);

  // With sockets still open, an interrupt ends the server cleanly and the page notices.
  await stopServer(server);
  await waitForState(page, 'orders', ['reconnecting', 'closed']);
  check(pageErrors.length === 0, `script errors on the page: ${pageErrors.join('; ')}`);
});
