// The index page through nginx over TLS in Chromium: it shows the wss:// URL, subscribes, receives a NOTIFY.
// Run by test_nginx.py: node nginx_page.mjs PAGE_URL CHANNEL EXPECTED_WSS_BASE
import {check, checkEqual, launchBrowser, notify, runTest, waitFor} from '../e2e/harness.mjs';

const [pageUrl, channel, wssBase] = process.argv.slice(2);

await runTest('index page through nginx', async () => {
  check(pageUrl && channel && wssBase, 'usage: node nginx_page.mjs PAGE_URL CHANNEL EXPECTED_WSS_BASE');
  const browser = await launchBrowser();
  // The certificate is the test's own, self-signed one.
  const context = await browser.newContext({ignoreHTTPSErrors: true});
  const page = await context.newPage();
  const pageErrors = [];
  page.on('pageerror', (error) => pageErrors.push(error.message));
  const sockets = [];
  page.on('websocket', (ws) => sockets.push(ws.url()));

  const response = await page.goto(pageUrl, {waitUntil: 'load'});
  checkEqual(response.status(), 200, 'status of the page through nginx');
  await page.fill('#channel-input', channel);
  checkEqual(
      await page.textContent('#channel-url'), `WebSocket URL: ${wssBase}/listen/${channel}`, 'the socket URL shown');
  check(
      (await page.textContent('#notice')).includes(wssBase),
      `the notice names ${wssBase}: ${await page.textContent('#notice')}`);

  await page.click('#subscribe');
  const state = page.locator(`#subscriptions .subscription[data-channel="${channel}"] .state`);
  await waitFor(`subscription '${channel}' to be open`, async () => (await state.getAttribute('data-state')) === 'open');
  checkEqual(sockets.join(' '), `${wssBase}/listen/${channel}`, 'the socket the browser opened');

  // The socket is registered before its answer, so a NOTIFY sent now reaches it.
  await notify(channel, 'through nginx');
  const payload = await waitFor('the message on the page', async () => {
    const items = await page.$$eval('#messages .message .payload', (nodes) => nodes.map((n) => n.textContent));
    return items.length > 0 ? items : false;
  });
  checkEqual(payload.join('|'), 'through nginx', 'the messages on the page');
  check(pageErrors.length === 0, `script errors: ${pageErrors.join('; ')}`);
});
