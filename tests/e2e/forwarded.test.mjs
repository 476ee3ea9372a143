// The index page behind a reverse proxy: forwarded hosts show in the page; hostile header values never run script.
import http from 'node:http';
import path from 'node:path';

import {check, checkEqual, launchBrowser, requireEnv, runTest, startServer, stopServer} from './harness.mjs';

const kInject = '<script>window.pwned=1</script>';

// Headers a proxy adds, sent by the browser itself.
const kForwarded = [
  {headers: {'X-Forwarded-Host': 'public.example:8443'}, base: 'ws://public.example:8443'},
  {headers: {Forwarded: 'for=192.0.2.60;proto=https;host="public.example:8443"'}, base: 'ws://public.example:8443'},
  {headers: {'X-Forwarded-Host': 'public.example', 'X-Forwarded-Proto': 'https'}, base: 'ws://public.example'},
];

// Values built to break out of the HTML text or the script string that the base URL lands in.
// `via: "host"` values go in the Host header, which Chromium will not let a page override: Node
// sends that request, and the browser renders the server's exact answer.
const kHostile = [
  {via: 'browser', headers: {'X-Forwarded-Host': `">${kInject}`}},
  {via: 'browser', headers: {'X-Forwarded-Host': `a.example</script>${kInject}`}},
  {
    via: 'browser',
    headers: {'X-Forwarded-Host': 'a.example\';window.pwned=1;\''},
    base: 'ws://a.example\';window.pwned=1;\''
  },
  {via: 'browser', headers: {'X-Forwarded-Host': 'a.example";window.pwned=1;"'}},
  {via: 'browser', headers: {Forwarded: `host="\\">${kInject}";proto=http`}},
  {via: 'browser', headers: {'X-Forwarded-Proto': `">${kInject}`}},
  {via: 'host', headers: {Host: `">${kInject}`}},
  {via: 'host', headers: {Host: 'a.example\';window.pwned=1;\''}, base: 'ws://a.example\';window.pwned=1;\''},
];

function rawGet(port, headers) {
  return new Promise((resolve, reject) => {
    const request = http.get({host: '127.0.0.1', port, path: '/', headers, timeout: 10000}, (response) => {
      const chunks = [];
      response.on('data', (chunk) => chunks.push(chunk));
      response.on(
          'end', () => resolve({status: response.statusCode, headers: response.headers, body: Buffer.concat(chunks)}));
    });
    request.on('timeout', () => request.destroy(new Error('no answer within 10 s')));
    request.on('error', reject);
  });
}

// One page for every case: each navigation starts a fresh window, so nothing carries over.
async function openPage(page, server, {via, headers}) {
  await page.unrouteAll();
  if (via === 'host') {
    await page.setExtraHTTPHeaders({});
    await page.route(server.url + '/', async (route) => {
      const answer = await rawGet(server.port, headers);
      await route.fulfill({status: answer.status, headers: answer.headers, body: answer.body});
    });
  } else {
    await page.setExtraHTTPHeaders(headers);
  }
  return page.goto(server.url + '/', {waitUntil: 'load'});
}

await runTest('index page behind a proxy', async () => {
  const source = requireEnv('TOLVANE_SOURCE');
  const server = await startServer({TL_ASSETSPATH: path.join(source, 'assets'), TL_CHANNELS: 'orders'});
  const browser = await launchBrowser();
  const page = await browser.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(error.message));
  page.on('dialog', (dialog) => dialog.dismiss());

  for (const testCase of kForwarded) {
    const what = JSON.stringify(testCase.headers);
    errors.length = 0;
    const response = await openPage(page, server, {via: 'browser', ...testCase});
    checkEqual(response.status(), 200, `status with ${what}`);
    checkEqual(await page.textContent('#base-url'), testCase.base, `#base-url with ${what}`);
    checkEqual(await page.evaluate(() => SERVER_BASE_URL), testCase.base, `SERVER_BASE_URL with ${what}`);
    await page.fill('#channel-input', 'orders');
    checkEqual(
        await page.textContent('#channel-url'), `WebSocket URL: ${testCase.base}/listen/orders`,
        `channel hint with ${what}`);
    check(errors.length === 0, `script errors with ${what}: ${errors.join('; ')}`);
  }

  for (const testCase of kHostile) {
    const what = `${testCase.via === 'host' ? 'Host' : 'browser'} headers ${JSON.stringify(testCase.headers)}`;
    errors.length = 0;
    const response = await openPage(page, server, testCase);
    checkEqual(await page.evaluate(() => typeof window.pwned), 'undefined', `injected script ran with ${what}`);
    if (response.status() === 200) {
      // The page rendered: the value is inert text in the markup and the same string in the script.
      checkEqual(await page.evaluate(() => document.scripts.length), 1, `script elements with ${what}`);
      const shown = await page.textContent('#base-url');
      checkEqual(await page.evaluate(() => SERVER_BASE_URL), shown, `SERVER_BASE_URL against #base-url with ${what}`);
      if (testCase.base) checkEqual(shown, testCase.base, `#base-url with ${what}`);
      check(errors.length === 0, `script errors with ${what}: ${errors.join('; ')}`);
    } else {
      // Refused: whatever the answer echoes is not run as a page.
      checkEqual(await page.evaluate(() => document.scripts.length), 0, `script elements in the refusal with ${what}`);
      check(!testCase.base, `status ${response.status()} with ${what}, expected the page`);
    }
  }

  await stopServer(server);
});
