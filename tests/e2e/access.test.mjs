// The index page in Chromium with tokens on: the token field, refusals shown as 401 and 403, a granted
// channel's messages, the token kept in session storage and never put into a URL.
import {createHmac} from 'node:crypto';
import path from 'node:path';

import {check, checkEqual, launchBrowser, notify, requireEnv, runTest, startServer, stopServer, subscribe, waitFor, waitForListen} from './harness.mjs';

const kAppName = `tolvane-e2e-access-${process.pid}`;
const kSecret = 'e2e-secret-that-is-long-enough-for-hs256-use';
const granted = `granted_e2e_${process.pid}`;

function b64url(data) { return Buffer.from(data).toString('base64url'); }

// An HS256 token, minted as the README shows.
function mint(claims) {
  const head = b64url(JSON.stringify({alg: 'HS256', typ: 'JWT'}));
  const body = b64url(JSON.stringify(claims));
  const signature = createHmac('sha256', kSecret).update(`${head}.${body}`).digest('base64url');
  return `${head}.${body}.${signature}`;
}

function shown(page, channel) {
  return page.$eval(`#subscriptions .subscription[data-channel="${channel}"]`, (item) => ({
                      state: item.querySelector('.state').dataset.state,
                      why: item.querySelector('.why').textContent,
                    }));
}

async function waitForWhy(page, channel, prefix) {
  let last;
  await waitFor(`'${channel}' to be shown refused with "${prefix}"`, async () => {
    last = await shown(page, channel);
    return last.state !== 'open' && last.why.startsWith(prefix);
  }).catch((error) => {
    throw new Error(`${error.message}; last shown: ${JSON.stringify(last)}`);
  });
  return last;
}

async function unsubscribe(page, channel) {
  await page.click(`#subscriptions .subscription[data-channel="${channel}"] .unsubscribe`);
}

await runTest('index page with tokens', async () => {
  const source = requireEnv('TOLVANE_SOURCE');
  const build = requireEnv('TOLVANE_BUILD');
  const assets = path.join(source, 'assets');

  // Without token keys the page shows no token field.
  const plain = await startServer({TL_ASSETSPATH: assets});
  const browser = await launchBrowser();
  const context = await browser.newContext({viewport: {width: 1000, height: 800}});
  let page = await context.newPage();
  await page.goto(plain.url + '/', {waitUntil: 'load'});
  check(await page.isHidden('#token-field'), 'a token field without token keys');
  await page.close();
  await stopServer(plain);

  const server = await startServer({TL_ASSETSPATH: assets, TL_JWTSECRET: kSecret}, {appName: kAppName});
  page = await context.newPage();
  const pageErrors = [];
  page.on('pageerror', (error) => pageErrors.push(error.message));
  const urls = [];
  page.on('request', (request) => urls.push(request.url()));
  page.on('websocket', (ws) => urls.push(ws.url()));
  await page.goto(server.url + '/', {waitUntil: 'load'});
  check(await page.isVisible('#token-field'), 'no token field with token keys');

  // No token: refused with 401, and the page says a token is needed.
  await subscribe(page, granted);
  await waitForWhy(page, granted, 'refused (401): this server needs a token');
  await unsubscribe(page, granted);

  const token = mint({sub: 'e2e', exp: Math.floor(Date.now() / 1000) + 600, channels: ['granted_e2e_*']});
  await page.fill('#token-input', token);

  // A valid token that does not grant the channel: 403.
  await subscribe(page, 'other_channel');
  const refused = await waitForWhy(page, 'other_channel', 'refused (403)');
  check(refused.why.includes('requested channel \'other_channel\' is not allowed'), `403 reason: ${refused.why}`);
  await unsubscribe(page, 'other_channel');

  // A token that does not verify: 401 with the reason.
  await page.fill('#token-input', token.slice(0, -4) + 'AAAA');
  await subscribe(page, granted + '_x');
  await waitForWhy(page, granted + '_x', 'refused (401): the token was not accepted: invalid token: signature does not verify');
  await unsubscribe(page, granted + '_x');

  // The right token: the socket opens and messages arrive.
  await page.fill('#token-input', token);
  await subscribe(page, granted);
  await waitFor('the granted channel to open', async () => (await shown(page, granted)).state === 'open');
  await waitForListen(kAppName, granted);
  await notify(granted, 'for the token holder');
  await waitFor('the message on the page', async () => (await page.textContent('#messages')).includes('for the token holder'));

  // Kept in this tab's session storage, and filled in again after a reload.
  checkEqual(await page.evaluate(() => sessionStorage.getItem('tolvane.token')), token, 'the stored token');
  await page.reload({waitUntil: 'load'});
  checkEqual(await page.inputValue('#token-input'), token, 'the token field after a reload');
  await page.fill('#channel-input', granted);
  await page.click('#subscribe');
  await waitFor('the granted channel to open after the reload',
                async () => (await shown(page, granted)).state === 'open');

  const tokenParts = token.split('.');
  const leaked = urls.filter((url) => tokenParts.some((part) => url.includes(part)) || url.includes('access_token'));
  checkEqual(leaked.length, 0, `URLs holding the token: ${leaked.join(', ')}`);
  check(!server.log.includes(tokenParts[2]), 'the token reached the server log');

  const shot = path.join(build, 'e2e-access.png');
  await page.screenshot({path: shot, fullPage: true, animations: 'disabled'});
  console.log(`screenshot: ${shot}`);
  check(pageErrors.length === 0, `script errors on the page: ${pageErrors.join('; ')}`);
  await stopServer(server);
});
