// The built-in web-share pages in a real browser: Debian's Chromium, headless,
// driven by playwright-core against the web_share_server test program.
//
//   WEB_SHARE_SERVER=<path of web_share_server> BROWSER_ARTIFACTS=<dir> node web_share.test.mjs
//
// Exits with 77 (skipped) when Chromium or playwright-core is not installed.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';

const CHROMIUM = process.env.CHROMIUM_PATH || '/usr/bin/chromium';
const SERVER = process.env.WEB_SHARE_SERVER;
const ARTIFACTS = process.env.BROWSER_ARTIFACTS || path.join(os.tmpdir(), 'web-share-artifacts');

let chromium;
try {
  ({ chromium } = await import('playwright-core'));
} catch {
  console.log('SKIP: playwright-core is not installed (npm install in tests/browser)');
  process.exit(77);
}
if (!fs.existsSync(CHROMIUM)) {
  console.log(`SKIP: no Chromium at ${CHROMIUM}`);
  process.exit(77);
}
if (!SERVER || !fs.existsSync(SERVER)) {
  console.error('WEB_SHARE_SERVER must name the web_share_server program');
  process.exit(1);
}

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'web-share-'));
fs.mkdirSync(ARTIFACTS, { recursive: true });

function sha256(bytes) {
  return createHash('sha256').update(bytes).digest('hex');
}

function makeFile(name, size, seed = 1) {
  const bytes = Buffer.alloc(size);
  let x = seed * 2654435761 >>> 0;
  for (let i = 0; i < size; i++) {
    x = (x * 1103515245 + 12345) >>> 0;
    bytes[i] = x >>> 24;
  }
  const file = path.join(work, name);
  fs.writeFileSync(file, bytes);
  return file;
}

// One run of the server program; collects its event lines.
class ShareServer {
  static async start(args) {
    const server = new ShareServer();
    server.events = [];
    server.waiters = [];
    server.child = spawn(SERVER, args, { stdio: ['pipe', 'pipe', 'inherit'] });
    const lines = readline.createInterface({ input: server.child.stdout });
    lines.on('line', (line) => {
      const event = JSON.parse(line);
      server.events.push(event);
      server.waiters = server.waiters.filter((w) => !w());
    });
    const listening = await server.waitFor((e) => e.event === 'listening');
    server.port = listening.port;
    server.scheme = args.includes('--tls') ? 'https' : 'http';
    server.base = `${server.scheme}://127.0.0.1:${server.port}`;
    return server;
  }

  // The first event that matches, waiting for it.
  waitFor(match, timeout = 15000) {
    return new Promise((resolve, reject) => {
      const check = () => {
        const found = this.events.find(match);
        if (found) {
          clearTimeout(timer);
          resolve(found);
          return true;
        }
        return false;
      };
      const timer = setTimeout(() => reject(new Error('no such event; seen: ' + JSON.stringify(this.events))), timeout);
      if (!check()) this.waiters.push(check);
    });
  }

  named(name) {
    return this.events.filter((e) => e.event === name);
  }

  async stop() {
    const ended = new Promise((resolve) => this.child.once('exit', resolve));
    this.child.stdin.end();
    await ended;
  }
}

let context;
const servers = [];

async function serve(args) {
  const server = await ShareServer.start(args);
  servers.push(server);
  return server;
}

// A new tab, so a new session storage; every dialog is answered from `answers`
// (a text accepts with it, null dismisses) and recorded.
async function newPage(answers = []) {
  const page = await context.newPage();
  page.dialogs = [];
  page.on('dialog', async (dialog) => {
    page.dialogs.push({ type: dialog.type(), message: dialog.message() });
    const answer = answers.length > 0 ? answers.shift() : null;
    if (answer === null) await dialog.dismiss();
    else await dialog.accept(answer);
  });
  return page;
}

async function statusIs(page, text) {
  await page.waitForFunction((t) => document.getElementById('status').textContent === t, text, { timeout: 15000 });
}

async function screenshot(page, name) {
  await page.screenshot({ path: path.join(ARTIFACTS, `${name}.png`), fullPage: true });
}

before(async () => {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'web-share-profile-'));
  context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    acceptDownloads: true,
    ignoreHTTPSErrors: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
});

after(async () => {
  if (context) await context.close();
  for (const server of servers) await server.stop();
  fs.rmSync(work, { recursive: true, force: true });
});

test('off: "/" answers the 403 page', async () => {
  const server = await serve(['--mode', 'off']);
  const page = await newPage();
  const response = await page.goto(server.base + '/');
  assert.equal(response.status(), 403);
  assert.equal(await page.title(), 'Tallowmere');
  assert.equal(await page.textContent('h1'), '403 Forbidden');
  assert.equal(await page.textContent('p'), "You don't have permission to access this resource.");
  await screenshot(page, 'off-403');
  await page.close();
});

test('download: lists the shared files with sizes and downloads one byte for byte', async () => {
  const small = makeFile('small.txt', 5, 1);
  const odd = makeFile('odd.bin', 1536, 2);
  const large = makeFile('large.bin', 3 * 1024 * 1024, 3);
  const server = await serve([
    '--mode', 'download',
    '--share', `s=${small}:hello.txt`,
    '--share', `o=${odd}:a/b c \u00e9.txt`,
    '--share', `l=${large}:large.bin`,
  ]);
  const page = await newPage();
  await page.goto(server.base + '/');
  await statusIs(page, 'Files (3)');
  const items = await page.$$eval('ul.file-list li a.file', (links) =>
    links.map((a) => ({
      index: a.querySelector('.file-index').textContent,
      name: a.querySelector('.file-name').textContent,
      size: a.querySelector('.file-size').textContent,
    })));
  assert.deepEqual(items.map((i) => i.index), ['1', '2', '3']);
  assert.deepEqual(
    items.map((i) => [i.name, i.size]).sort(),
    [['a/b c \u00e9.txt', '1.5 KB'], ['hello.txt', '5 B'], ['large.bin', '3.0 MB']]);
  const opened = await server.waitFor((e) => e.event === 'PrepareDownload');
  assert.equal(opened.sessionId, '127.0.0.1');
  assert.match(opened.userAgent, /Chrome/);
  await screenshot(page, 'download-list');

  for (const [name, file, disposition] of [
    ['a/b c \u00e9.txt', odd, 'attachment; filename="a-b%20c%20%C3%A9.txt"'],
    ['large.bin', large, 'attachment; filename="large.bin"'],
  ]) {
    const link = page.locator('a.file', { has: page.locator('.file-name', { hasText: name }) });
    const [response, download] = await Promise.all([
      page.waitForResponse((r) => r.url().includes('/api/quillvane/v2/download')),
      page.waitForEvent('download'),
      link.click(),
    ]);
    assert.equal(response.status(), 200);
    const headers = await response.allHeaders();
    assert.equal(headers['content-disposition'], disposition);
    assert.equal(headers['content-type'], 'application/octet-stream');
    assert.equal(headers['content-length'], String(fs.statSync(file).size));
    const saved = await download.path();
    assert.equal(sha256(fs.readFileSync(saved)), sha256(fs.readFileSync(file)));
    console.log(`# ${name}: the browser suggests "${download.suggestedFilename()}"`);
  }
  assert.equal(server.named('DownloadFile').length, 2);
  await page.close();
});

test('download: PIN prompts, a repeated prompt names the wrong PIN, and the session is remembered', async () => {
  const only = makeFile('only.txt', 2048, 4);
  const server = await serve(['--mode', 'download', '--pin', '1234', '--share', `x=${only}:only.txt`]);
  const page = await newPage(['0000', '1234']);
  await page.goto(server.base + '/');
  await statusIs(page, 'Files (1)');
  assert.deepEqual(page.dialogs, [
    { type: 'prompt', message: 'Enter PIN' },
    { type: 'prompt', message: 'Enter PIN\nInvalid PIN' },
  ]);
  assert.equal(await page.locator('div.single-file a.file').count(), 1);
  assert.equal(await page.textContent('.file-size'), '2.0 KB');
  await screenshot(page, 'download-single');

  // The tab remembers its session: no PIN, no question.
  await page.reload();
  await statusIs(page, 'Files (1)');
  assert.equal(page.dialogs.length, 2);
  assert.equal(server.named('PrepareDownload').length, 1);
  await page.close();

  // The PIN in the page's own address is used for the first request.
  const linked = await newPage();
  await linked.goto(server.base + '/?pin=1234');
  await statusIs(linked, 'Files (1)');
  assert.equal(linked.dialogs.length, 0);
  await linked.close();
});

test('download: a cancelled prompt, three wrong PINs and a refusal', async () => {
  const only = makeFile('guarded.txt', 10, 5);
  const guarded = await serve(['--mode', 'download', '--pin', '1234', '--share', `x=${only}`]);
  const cancelled = await newPage([null]);
  await cancelled.goto(guarded.base + '/');
  await statusIs(cancelled, 'Invalid PIN');
  assert.equal(await cancelled.$eval('#status', (s) => getComputedStyle(s).color), 'rgb(198, 40, 40)');
  await cancelled.close();

  // The fourth PIN is not even compared once three were wrong.
  const guessing = await newPage(['1', '2', '3', '1234']);
  await guessing.goto(guarded.base + '/');
  await statusIs(guessing, 'Too many attempts');
  assert.equal(guessing.dialogs.length, 4);
  await screenshot(guessing, 'download-locked-out');
  await guessing.close();

  const refusing = await serve(['--mode', 'download', '--decline', '--share', `x=${only}`]);
  const refused = await newPage();
  await refused.goto(refusing.base + '/');
  await statusIs(refused, 'Rejected');
  await refused.close();
});

test('upload: two files through the chooser arrive whole', async () => {
  const first = makeFile('first.bin', 700 * 1024, 6);
  const second = makeFile('second name.txt', 123, 7);
  const into = fs.mkdtempSync(path.join(work, 'up-'));
  const server = await serve(['--mode', 'upload', '--upload-dir', into]);
  const page = await newPage();
  await page.goto(server.base + '/');
  await page.waitForFunction(() => document.getElementById('hint').textContent === 'Place items to share.');
  const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.click('#upload-button')]);
  assert.equal(chooser.isMultiple(), true);
  await chooser.setFiles([first, second]);
  await statusIs(page, '2/2 file(s)');
  await page.waitForSelector('#upload-button', { state: 'visible' });
  await screenshot(page, 'upload-done');

  const offer = await server.waitFor((e) => e.event === 'PrepareUpload');
  assert.equal(offer.alias, 'Web Browser');
  assert.match(offer.fingerprint, /^web-[0-9a-f]{32}$/);
  assert.deepEqual([...offer.files].sort(), ['first.bin', 'second name.txt']);
  await server.waitFor((e) => e.event === 'UploadDone' && e.fileId === '1');
  for (const file of [first, second]) {
    const got = fs.readFileSync(path.join(into, path.basename(file)));
    assert.equal(sha256(got), sha256(fs.readFileSync(file)));
  }
  await page.close();
});

test('upload: busy, declined and nothing accepted show their texts', async () => {
  const file = makeFile('refused.txt', 10, 8);
  for (const [answer, text] of [
    ['busy', 'The recipient is busy with another request.'],
    ['decline', 'The recipient has rejected the request.'],
    ['none', 'The recipient has rejected the request.'],
  ]) {
    const server = await serve(['--mode', 'upload', '--upload-dir', work, '--upload-answer', answer]);
    const page = await newPage();
    await page.goto(server.base + '/');
    await page.waitForFunction(() => document.getElementById('hint').textContent === 'Place items to share.');
    await page.setInputFiles('#picker', file);
    await statusIs(page, text);
    await page.waitForSelector('#upload-button', { state: 'visible' });
    await screenshot(page, `upload-${answer}`);
    await page.close();
  }
});

test('upload: a dropped file over https with a PIN', async () => {
  const into = fs.mkdtempSync(path.join(work, 'drop-'));
  const server = await serve(['--mode', 'upload', '--tls', '--pin', '42', '--upload-dir', into]);
  const page = await newPage(['42']);
  await page.goto(server.base + '/');
  await page.waitForFunction(() => document.getElementById('hint').textContent === 'Place items to share.');
  const transfer = await page.evaluateHandle(() => {
    const dt = new DataTransfer();
    dt.items.add(new File(['dropped bytes'], 'dropped.txt', { type: 'text/plain' }));
    return dt;
  });
  await page.dispatchEvent('#drop-zone', 'dragenter', { dataTransfer: transfer });
  const look = await page.$eval('#drop-zone', (z) => {
    const style = getComputedStyle(z);
    return { background: style.backgroundColor, border: style.borderTopStyle, color: style.borderTopColor };
  });
  assert.deepEqual(look, { background: 'rgb(232, 240, 255)', border: 'dashed', color: 'rgb(1, 66, 218)' });
  await screenshot(page, 'upload-dragging');
  await page.dispatchEvent('#drop-zone', 'drop', { dataTransfer: transfer });
  await statusIs(page, '1/1 file(s)');
  assert.deepEqual(page.dialogs, [{ type: 'prompt', message: 'Enter PIN' }]);
  const offer = await server.waitFor((e) => e.event === 'PrepareUpload');
  assert.equal(offer.protocol, 'https');
  await server.waitFor((e) => e.event === 'UploadDone');
  assert.equal(fs.readFileSync(path.join(into, 'dropped.txt'), 'utf8'), 'dropped bytes');
  await page.close();
});

test('both pages: unusable translations raise their alerts; failed requests show the status', async () => {
  const file = makeFile('failing.txt', 10, 9);
  const download = await serve(['--mode', 'download', '--share', `x=${file}`]);
  for (const server of [download, await serve(['--mode', 'upload', '--upload-dir', work])]) {
    for (const [reply, alert] of [
      [{ status: 500, body: '' }, 'Could not load translations. Please reload the page to try again.'],
      [{ status: 200, body: 'not json' }, 'Could not parse translations. Please reload the page to try again.'],
    ]) {
      const page = await newPage();
      await page.route('**/i18n.json', (route) => route.fulfill(reply));
      const shown = page.waitForEvent('dialog');
      await page.goto(server.base + '/');
      await shown;
      assert.deepEqual(page.dialogs, [{ type: 'alert', message: alert }]);
      await page.close();
    }
  }

  // An unexpected status of the download page's opening request.
  const opening = await newPage();
  await opening.route('**/prepare-download*', (route) => route.fulfill({ status: 500, body: '' }));
  await opening.goto(download.base + '/');
  await statusIs(opening, 'Error: 500');
  await opening.close();

  // An upload that fails with a status, and one that never completes (each
  // on a server of its own: the failed upload leaves its session open).
  for (const [fail, text] of [[(route) => route.fulfill({ status: 500, body: '' }), 'Error: 500'],
                              [(route) => route.abort(), 'Error']]) {
    const upload = await serve(['--mode', 'upload', '--upload-dir', work]);
    const page = await newPage();
    await page.route('**/api/quillvane/v2/upload*', fail);
    await page.goto(upload.base + '/');
    await page.waitForFunction(() => document.getElementById('hint').textContent === 'Place items to share.');
    await page.setInputFiles('#picker', file);
    await statusIs(page, text);
    await page.waitForSelector('#upload-button', { state: 'visible' });
    await page.close();
  }
});
