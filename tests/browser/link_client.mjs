// A browser on the LAN using one of the program's browser links: Debian's
// Chromium, headless, driven by playwright-core. Prints one JSON line with
// what it did.
//
//   node link_client.mjs download <url> <folder>   saves every listed file into <folder>
//   node link_client.mjs upload <url> <file>...    uploads the files through the page
//
// Exits with 77 when Chromium or playwright-core is missing.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const CHROMIUM = process.env.CHROMIUM_PATH || '/usr/bin/chromium';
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

const [mode, url, ...rest] = process.argv.slice(2);
const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'link-client-'));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: CHROMIUM,
  headless: true,
  acceptDownloads: true,
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
         '--disable-component-update', '--disable-sync'],
});
const result = { mode };
try {
  const page = await context.newPage();
  await page.goto(url);
  if (mode === 'download') {
    const folder = rest[0];
    await page.waitForFunction(() => /^Files \(\d+\)$/.test(document.getElementById('status').textContent),
                               null, { timeout: 30000 });
    result.status = await page.textContent('#status');
    const names = await page.$$eval('a.file .file-name', (spans) => spans.map((s) => s.textContent));
    result.files = names;
    for (const name of names) {
      const link = page.locator('a.file', { has: page.locator('.file-name', { hasText: name }) });
      const [download] = await Promise.all([page.waitForEvent('download'), link.click()]);
      await download.saveAs(path.join(folder, path.basename(name)));
    }
  } else if (mode === 'upload') {
    await page.waitForFunction(() => document.getElementById('hint').textContent === 'Place items to share.',
                               null, { timeout: 30000 });
    await page.setInputFiles('#picker', rest);
    const done = `${rest.length}/${rest.length} file(s)`;
    await page.waitForFunction((t) => document.getElementById('status').textContent === t, done,
                               { timeout: 60000 });
    result.status = await page.textContent('#status');
  } else {
    throw new Error(`unknown mode ${mode}`);
  }
} catch (error) {
  result.error = String(error);
} finally {
  await context.close();
  fs.rmSync(profile, { recursive: true, force: true });
}
console.log(JSON.stringify(result));
process.exit(result.error ? 1 : 0);
