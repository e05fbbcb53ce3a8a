// SPDX-License-Identifier: Apache-2.0
// Opens the status page in Debian's chromium and checks what a person sees.
// Usage: node page_check.js URL ready|waiting SCREENSHOT_DIR
// playwright-core is found through NODE_PATH (set by page_browser_test.py).
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');

const [url, state, shots] = process.argv.slice(2);

const WIDE = { width: 1400, height: 900 };
const NARROW = { width: 320, height: 640 };

// What the heading's font size must be at each width: 16vw held between
// 64px and 160px.
const FONT_SIZES = [
  [NARROW, '64px'],
  [{ width: 800, height: 900 }, '128px'],
  [WIDE, '160px'],
];

async function launch() {
  // A fresh, empty profile each run: no state from earlier runs or users.
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'page-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
    ],
    ignoreHTTPSErrors: true,
    acceptDownloads: true,
    viewport: WIDE,
  });
  return { context, profile };
}

async function checkLayout(page) {
  for (const [viewport, fontSize] of FONT_SIZES) {
    await page.setViewportSize(viewport);
    const h1 = page.locator('h1');
    assert.equal(await h1.evaluate((e) => getComputedStyle(e).fontSize), fontSize,
                 `h1 font size at ${viewport.width}px`);
    const box = await h1.boundingBox();
    assert.ok(Math.abs(box.x + box.width / 2 - viewport.width / 2) <= 2,
              `h1 centred horizontally at ${viewport.width}px: ${JSON.stringify(box)}`);
    // The heading and its lines form one block, centred vertically too.
    const top = box.y;
    const last = await page.locator('p').last().boundingBox();
    const bottom = last.y + last.height;
    assert.ok(Math.abs(top - (viewport.height - bottom)) <= 2,
              `content centred vertically at ${viewport.width}px: top ${top}, bottom ${bottom}`);
  }
  const colours = await page.evaluate(() => ({
    background: getComputedStyle(document.body).backgroundColor,
    text: getComputedStyle(document.querySelector('h1')).color,
    line: getComputedStyle(document.querySelector('p')).color,
  }));
  assert.deepEqual(colours, {
    background: 'rgb(245, 244, 240)', text: 'rgb(29, 33, 41)', line: 'rgb(103, 112, 128)',
  });
}

async function checkReady(page) {
  assert.equal(await page.locator('h1').innerText(), '2.0 KiB');
  const lines = await page.locator('p').allInnerTexts();
  assert.equal(lines.length, 2);
  assert.match(lines[0], /^captured since boot \u00b7 last packet (\d+h)?(\d+m)?\d+s ago$/);
  const link = page.locator('a');
  assert.equal(await link.count(), 1);
  assert.ok(await link.isVisible());
  assert.equal(await link.innerText(), 'download capture.pcap \u2192');
  assert.equal(await link.getAttribute('href'), '/monitoring/capture.pcap');
  assert.equal(await link.getAttribute('download'), '');
  const style = await link.evaluate((e) => {
    const s = getComputedStyle(e);
    return { color: s.color, weight: s.fontWeight, decoration: s.textDecorationLine };
  });
  assert.deepEqual(style, { color: 'rgb(52, 81, 209)', weight: '600', decoration: 'none' });

  // Following the link saves the capture under its own name.
  const [download] = await Promise.all([page.waitForEvent('download'), link.click()]);
  assert.equal(download.suggestedFilename(), 'capture.pcap');
  assert.equal(fs.statSync(await download.path()).size, 2048);
}

async function checkWaiting(page) {
  assert.equal(await page.locator('h1').innerText(), '0 B');
  assert.deepEqual(await page.locator('p').allInnerTexts(), ['waiting for traffic']);
  assert.equal(await page.locator('a').count(), 0);
}

async function main() {
  const { context, profile } = await launch();
  try {
    const page = context.pages()[0] || await context.newPage();
    const response = await page.goto(url);
    assert.equal(response.status(), 200);
    assert.equal(await page.title(), 'Traffic capture');
    assert.equal(await page.locator('h1').isVisible(), true);
    assert.equal(await page.evaluate(() => document.documentElement.lang), 'en');

    await checkLayout(page);
    await page.setViewportSize(WIDE);
    await page.screenshot({ path: path.join(shots, `page-${state}.png`) });
    await page.setViewportSize(NARROW);
    await page.screenshot({ path: path.join(shots, `page-${state}-narrow.png`) });
    await page.setViewportSize(WIDE);

    if (state === 'ready') await checkReady(page);
    else await checkWaiting(page);
  } finally {
    await context.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
