// Shared pieces of the browser tests: a real tolvane process, Debian's Chromium, psql, deadlines.
import {execFile, spawn} from 'node:child_process';
import {accessSync, constants, mkdtempSync, rmSync} from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import {chromium} from 'playwright-core';

const kPollMs = 100;

export function requireEnv(name) {
  const value = process.env[name];
  if (!value) throw new Error(`environment variable ${name} is not set (CTest sets it; scripts/test runs CTest)`);
  return value;
}

export function sleep(ms) { return new Promise((resolve) => setTimeout(resolve, ms)); }

// Polls `probe` until it returns a truthy value; fails naming `what`.
export async function waitFor(what, probe, timeoutMs = 20000) {
  const end = Date.now() + timeoutMs;
  let last;
  for (;;) {
    last = await probe();
    if (last) return last;
    if (Date.now() > end) {
      const seen = typeof last === 'boolean' || last == null ? '' : ` (last seen: ${JSON.stringify(last)})`;
      throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}${seen}`);
    }
    await sleep(kPollMs);
  }
}

export function check(condition, message) {
  if (!condition) throw new Error(message);
}

export function checkEqual(actual, expected, what) {
  if (actual !== expected)
    throw new Error(`${what}: expected ${JSON.stringify(expected)}, got ${JSON.stringify(actual)}`);
}

function findExecutable(name) {
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    if (!dir) continue;
    const candidate = path.join(dir, name);
    try {
      accessSync(candidate, constants.X_OK);
      return candidate;
    } catch {
      // not in this directory
    }
  }
  return null;
}

// A loopback port nobody listens on right now (the kernel picks it; the window until the
// server binds it is short, and a clash shows up as a start-up failure, not a wrong result).
export function freePort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.once('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const {port} = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

function canConnect(port) {
  return new Promise((resolve) => {
    const socket = net.connect({host: '127.0.0.1', port});
    socket.once('connect', () => {
      socket.destroy();
      resolve(true);
    });
    socket.once('error', () => resolve(false));
  });
}

// Everything a test starts registers its stop here, so any way out (failure, deadline) ends it.
const cleanups = [];
const children = new Set();

process.on('exit', () => {
  for (const child of children) {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
  }
});

async function runCleanups() {
  while (cleanups.length > 0) {
    const step = cleanups.pop();
    try {
      await Promise.race([step(), sleep(10000)]);
    } catch (error) {
      console.error(`cleanup: ${error.message}`);
    }
  }
}

// Runs the test body under a hard deadline; exits 0 on success, 1 with the reason otherwise.
export async function runTest(name, body, deadlineMs = 90000) {
  const timer = setTimeout(async () => {
    console.error(`FAIL ${name}: hard time limit of ${deadlineMs / 1000} s reached`);
    await runCleanups();
    process.exit(1);
  }, deadlineMs);
  try {
    await body();
    await runCleanups();
    clearTimeout(timer);
    console.log(`PASS ${name}`);
    process.exit(0);
  } catch (error) {
    console.error(`FAIL ${name}: ${error.stack || error.message}`);
    await runCleanups();
    process.exit(1);
  }
}

// Starts the server on a free loopback port with `settings` as TL_ variables, in an empty
// working directory so that no developer's ./config/tolvane.toml is picked up.
export async function startServer(settings, {appName} = {}) {
  const bin = requireEnv('TOLVANE_BIN');
  const port = await freePort();
  const env = {};
  for (const [key, value] of Object.entries(process.env)) {
    if (!key.startsWith('TL_')) env[key] = value;
  }
  if (appName) {
    // Names the server's sessions so that a test can find them in pg_stat_activity; without
    // DATABASE_URL the rest comes from the PG variables.
    const url = env.DATABASE_URL || '';
    if (/^postgres(ql)?:\/\//.test(url)) {
      env.DATABASE_URL = url + (url.includes('?') ? '&' : '?') + 'application_name=' + encodeURIComponent(appName);
    } else {
      env.DATABASE_URL = `${url} application_name='${appName}'`.trim();
    }
  }
  Object.assign(env, {TL_HTTPHOST: '127.0.0.1', TL_HTTPPORT: String(port)}, settings);
  const workDir = mkdtempSync(path.join(os.tmpdir(), 'tolvane-e2e-'));
  const child = spawn(bin, [], {cwd: workDir, env, stdio: ['ignore', 'pipe', 'pipe']});
  children.add(child);
  const server = {child, port, url: `http://127.0.0.1:${port}`, log: ''};
  child.stdout.on('data', (chunk) => (server.log += chunk));
  child.stderr.on('data', (chunk) => (server.log += chunk));
  server.exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({code, signal})));
  cleanups.push(async () => {
    if (child.exitCode === null && child.signalCode === null) {
      child.kill('SIGKILL');
      await server.exited;
    }
    rmSync(workDir, {recursive: true, force: true});
  });
  await waitFor(`tolvane to accept connections on port ${port}`, async () => {
    if (child.exitCode !== null || child.signalCode !== null) {
      throw new Error(
          `tolvane exited during start-up (${child.exitCode ?? child.signalCode}); its log:\n${server.log}`);
    }
    return canConnect(port);
  }, 30000);
  return server;
}

// Interrupts the server as a console user would and requires a clean exit with status 0.
export async function stopServer(server) {
  server.child.kill('SIGINT');
  const outcome = await Promise.race([server.exited, sleep(15000).then(() => null)]);
  check(outcome !== null, `tolvane did not exit within 15 s of SIGINT; its log:\n${server.log}`);
  check(
      outcome.code === 0 && outcome.signal === null,
      `tolvane exited with ${outcome.code ?? outcome.signal} after SIGINT, expected status 0; its log:\n${server.log}`);
}

export async function launchBrowser() {
  const executablePath = process.env.CHROMIUM || findExecutable('chromium');
  check(executablePath, 'Chromium not found: install Debian\'s chromium package (scripts/deps does) or set CHROMIUM');
  const browser = await chromium.launch({
    executablePath,
    args: [
      '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--no-first-run'
    ],
    timeout: 30000,
  });
  cleanups.push(() => browser.close());
  return browser;
}

// A literal for SQL text: single quotes doubled (standard_conforming_strings is on by default).
export function sqlText(text) { return '\'' + text.replaceAll('\'', '\'\'') + '\''; }

// Runs one statement through psql and returns its unaligned, tuples-only output.
export function psql(sql) {
  const args = ['-X', '-q', '-A', '-t', '-v', 'ON_ERROR_STOP=1'];
  if (process.env.PGHOST) {
    args.push(
        '-h', process.env.PGHOST, '-p', process.env.PGPORT || '5432', '-U', process.env.PGUSER || 'postgres', '-d',
        'postgres');
  } else {
    args.push('-d', requireEnv('DATABASE_URL'));
  }
  args.push('-c', sql);
  return new Promise((resolve, reject) => {
    execFile('psql', args, {timeout: 20000}, (error, stdout, stderr) => {
      if (error)
        reject(new Error(`psql ${JSON.stringify(sql)} failed: ${stderr || error.message}`));
      else
        resolve(stdout.trim());
    });
  });
}

export function notify(channel, payload) { return psql(`SELECT pg_notify(${sqlText(channel)}, ${sqlText(payload)})`); }

// The channel listener issues LISTEN after the socket is already open, so a notification sent
// right after "open" could go nowhere: wait until the database shows the session of the server
// started with `appName` listening.
export async function waitForListen(appName, channel) {
  const listen = `LISTEN "${channel}"`;
  await waitFor(`the server's database session to run ${listen}`, async () => {
    const where = `application_name = ${sqlText(appName)} AND query = ${sqlText(listen)}`;
    return (await psql(`SELECT count(*) FROM pg_stat_activity WHERE ${where}`)) === '1';
  });
}

// Types a channel into the page's form and waits for its subscription to be listed.
export async function subscribe(page, channel) {
  await page.fill('#channel-input', channel);
  await page.click('#subscribe');
  await page.locator(`#subscriptions .subscription[data-channel="${channel}"]`).waitFor({timeout: 10000});
}
