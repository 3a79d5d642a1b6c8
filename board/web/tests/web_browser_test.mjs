// The web page in headless Chromium, driven by puppeteer-core: the page
// draws the bar from the board's WebSocket in the PC's colours and its font,
// 80 x 25 cells scaled to the window, without on-screen keys where there is
// no touch (a phone's screen: web_phone_test.mjs), ArrowRight and Enter
// answer it, a link calls again once the call has ended, closing the
// tab ends the node, every file comes from the board itself, and a WebSocket
// opened from a foreign Origin is refused.
//   node web_browser_test.mjs BOARD MODULE NODE_MODULES FONT_FILE
import { spawnSync } from 'node:child_process';
import { statSync } from 'node:fs';
import http from 'node:http';
import { webBrowserLaunch, webScreenText, webServe, webWaitForText } from './web_browser.mjs';

const [board, module, nodeModules, fontFile] = process.argv.slice(2);
const failures = [];
let passed = 0;

// The PC's sixteen colours, PC order, as the README's pictures show them.
const PC_PALETTE = ['#000000', '#0000aa', '#00aa00', '#00aaaa', '#aa0000', '#aa00aa', '#aa5500', '#aaaaaa',
                    '#555555', '#5555ff', '#55ff55', '#55ffff', '#ff5555', '#ff55ff', '#ffff55', '#ffffff'];
// Where each PC colour sits in a terminal's palette: blue and red trade places.
const ANSI_INDEX = [0, 4, 2, 6, 1, 5, 3, 7, 8, 12, 10, 14, 9, 13, 11, 15];

// Records one check.
function check(ok, what) {
  if (ok) passed++;
  else failures.push(what);
  console.log((ok ? 'ok   ' : 'FAIL ') + what);
}

// Asks for a WebSocket at /ws with `origin`; resolves to the HTTP status (101 when taken).
function upgradeStatus(port, origin) {
  return new Promise((resolve) => {
    const request = http.request({
      host: '127.0.0.1', port, path: '/ws',
      headers: {
        Connection: 'Upgrade', Upgrade: 'websocket', 'Sec-WebSocket-Version': '13',
        'Sec-WebSocket-Key': 'dGhlIHNhbXBsZSBub25jZQ==', Origin: origin, Host: `127.0.0.1:${port}`,
      },
    });
    request.on('upgrade', (response, socket) => { socket.destroy(); resolve(response.statusCode); });
    request.on('response', (response) => { response.resume(); resolve(response.statusCode); });
    request.on('error', () => resolve(0));
    request.end();
  });
}

// The cells of the bar as `board script --screen html` draws them for the pictures:
// each character with its foreground and background. The script ends with the
// bar still up, waiting for a key (status 3).
function pictureCells() {
  const run = spawnSync(board, ['script', module, '-k', '', '--screen', 'html'],
                        { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
  if (run.status !== 3) throw new Error(`board script ${module} --screen html ended with ${run.status}: ${run.stderr}`);
  const html = run.stdout;
  const entities = { '&lt;': '<', '&gt;': '>', '&amp;': '&' };
  const cells = [];
  for (const run of html.matchAll(/<span style="color:(#[0-9a-f]{6});background:(#[0-9a-f]{6})"[^>]*>([^<]*)<\/span>/g)) {
    for (const character of run[3].replace(/&(lt|gt|amp);/g, (entity) => entities[entity])) {
      cells.push({ character, foreground: run[1], background: run[2] });
    }
  }
  return cells;
}

// The cells of the terminal's row that holds `text`, each with the colours the browser draws it in.
function shownCells(page, text) {
  return page.evaluate((text) => {
    const hex = (colour) => {
      const parts = colour.match(/\d+(\.\d+)?/g).map(Number);
      if (parts.length === 4 && parts[3] === 0) return '#000000';  // no background of its own: the page's black
      return '#' + parts.slice(0, 3).map((part) => part.toString(16).padStart(2, '0')).join('');
    };
    const row = Array.from(document.querySelector('.xterm-rows').children).find((r) => r.textContent.includes(text));
    const cells = [];
    if (!row) return cells;
    for (const node of row.childNodes) {
      const style = getComputedStyle(node.nodeType === Node.ELEMENT_NODE ? node : row);
      for (const character of node.textContent) {
        cells.push({ character, foreground: hex(style.color), background: hex(style.backgroundColor) });
      }
    }
    return cells;
  }, text);
}

// The colours the terminal gives palette entry i, as foreground and as background, for i from 0 to 15.
function terminalPalette(page) {
  return page.evaluate(() => {
    const rows = document.querySelector('.xterm-rows');
    const hex = (colour) => '#' + colour.match(/\d+/g).slice(0, 3).map((part) => Number(part).toString(16).padStart(2, '0')).join('');
    const palette = [];
    for (let i = 0; i < 16; i++) {
      const probe = document.createElement('span');
      probe.className = `xterm-fg-${i} xterm-bg-${i}`;
      probe.textContent = 'x';
      rows.appendChild(probe);
      palette.push({ foreground: hex(getComputedStyle(probe).color), background: hex(getComputedStyle(probe).backgroundColor) });
      probe.remove();
    }
    return palette;
  });
}

// Where the terminal's 80 x 25 cells sit in the window, and how big the window is.
function screenGeometry(page) {
  return page.evaluate(() => {
    const rows = document.querySelector('.xterm-rows');
    const box = document.querySelector('.xterm-screen').getBoundingClientRect();
    return {
      rows: rows.children.length, columns: Math.max(...Array.from(rows.children, (row) => row.textContent.length)),
      left: box.left, top: box.top, right: box.right, bottom: box.bottom, width: box.width, height: box.height,
      windowWidth: window.innerWidth, windowHeight: window.innerHeight, zoom: window.visualViewport.scale,
      fontSize: parseFloat(getComputedStyle(rows).fontSize),
    };
  });
}

// True when `shown` has all 80 x 25 cells whole inside the window, as large as the window lets them be.
function scaledWhole(shown) {
  const inside = shown.left >= 0 && shown.top >= 0 && shown.right <= shown.windowWidth + 0.5 &&
                 shown.bottom <= shown.windowHeight + 0.5;
  // As large as it goes: it fills the window's width or its height but for a sliver.
  const filled = shown.width > 0.9 * shown.windowWidth || shown.height > 0.9 * shown.windowHeight;
  return shown.rows === 25 && shown.columns === 80 && inside && filled && shown.zoom === 1;
}

// Checks that the page comes to show the screen scaled whole into its window (within `ms`, as a
// window change is scaled when the browser gets to it); the screen's geometry.
async function checkScaled(page, what, ms = 10000) {
  const deadline = Date.now() + ms;
  let shown = await screenGeometry(page);
  while (!scaledWhole(shown) && Date.now() < deadline) {
    await new Promise((resolve) => setTimeout(resolve, 100));
    shown = await screenGeometry(page);
  }
  check(scaledWhole(shown), `${what}: 80 x 25 cells scaled whole into the window: ${JSON.stringify(shown)}`);
  return shown;
}

const server = await webServe(board, module, ['--idle-timeout', '60']);
const port = server.port;
const base = `http://127.0.0.1:${port}`;
let browser = null;

try {
  browser = await webBrowserLaunch(nodeModules);
  const page = await browser.newPage();
  await page.setViewport({ width: 1000, height: 600 });
  const foreign = [];
  page.on('request', (request) => { if (!request.url().startsWith(base)) foreign.push(request.url()); });
  await page.goto(base + '/', { waitUntil: 'load' });
  check(await webWaitForText(page, 'Nein', 10000), 'the page draws the bar');
  const screen = await webScreenText(page);
  check(screen.includes('Ja') && screen.includes('Cont') && screen.includes('Your choice:'), 'question and options shown');

  const viewport = await page.evaluate(() => document.querySelector('meta[name="viewport"]')?.content ?? '');
  check(/width=device-width/.test(viewport) && /initial-scale=1/.test(viewport), `a viewport meta line: "${viewport}"`);
  const font = await page.evaluate(async () => {
    const served = await (await fetch('/unifont.otf')).arrayBuffer();
    const face = Array.from(document.fonts).find((f) => f.family.replace(/"/g, '') === 'Unifont');
    return { status: face?.status, bytes: served.byteLength,
             family: getComputedStyle(document.querySelector('.xterm-rows')).fontFamily };
  });
  check(font.status === 'loaded' && font.bytes === statSync(fontFile).size && font.family.startsWith('Unifont'),
        `the terminal draws in Unifont, served from ${fontFile}: ${JSON.stringify(font)}`);
  const shown = await checkScaled(page, '1000 x 600');
  const plain = await page.evaluate(() => ({ keys: document.getElementById('keys').hidden,
                                             status: document.getElementById('status').hidden }));
  check(plain.keys && plain.status, `no on-screen keys without touch, no "connecting" once open: ${JSON.stringify(plain)}`);
  // Unifont's cells are half as wide as they are high, a PC screen's 640 x 400.
  check(Math.abs(shown.width / 80 - shown.fontSize / 2) < 0.5 && Math.abs(shown.height / 25 - shown.fontSize) < 1,
        `cells in Unifont's shape, ${shown.fontSize / 2} x ${shown.fontSize}: ${shown.width / 80} x ${shown.height / 25}`);

  const palette = await terminalPalette(page);
  check(PC_PALETTE.every((colour, pc) => palette[ANSI_INDEX[pc]].foreground === colour && palette[ANSI_INDEX[pc]].background === colour),
        'the terminal\'s sixteen colours are the PC\'s: ' + palette.map((entry) => entry.foreground).join(' '));
  const picture = pictureCells();
  const cells = await shownCells(page, 'Nein');
  const start = cells.findIndex((cell) => cell.character === '>');
  // A blank shows only its background; the park cell, a full block, is left to the encoder's tests.
  const differing = picture.filter((cell, i) => {
    const seen = cells[start + i];
    if (cell.character === '\u2588') return false;
    if (!seen || seen.background !== cell.background) return true;
    return cell.character !== ' ' && (seen.character !== cell.character || seen.foreground !== cell.foreground);
  });
  check(picture.length > 10 && start >= 0 && differing.length === 0,
        'the bar\'s cells in the colours of its picture: ' + JSON.stringify(differing));

  await page.keyboard.press('ArrowRight');
  await page.keyboard.press('Enter');
  check(await webWaitForText(page, 'Your answer: n', 10000), 'ArrowRight and Enter answer n');
  check(foreign.length === 0, 'every file comes from the board: ' + foreign.join(' '));
  const started = await server.nextLine(/via=web event=started /, 10000);
  check(/ term=xterm-256color size=80x25 agent="Mozilla\/5\.0 [^"]*HeadlessChrome/.test(started ?? ''),
        'the call\'s start is logged with the browser and the PC\'s 80 x 25: ' + started);
  const answered = await server.nextLine(/via=web (answer|ended)=/, 10000);
  check(/^\S+Z node=\d+ peer=127\.0\.0\.1:\d+ via=web answer=n duration=/.test(answered ?? ''), 'the call is logged: ' + answered);

  await page.waitForSelector('#call-again:not([hidden])', { visible: true, timeout: 10000 }).catch(() => null);
  const link = await page.evaluate(() => {
    const a = document.getElementById('call-again');
    const box = a.getBoundingClientRect();
    return { href: a.href, shown: !a.hidden && box.width > 0 && box.bottom <= innerHeight, focused: document.activeElement === a };
  });
  check(link.shown && link.focused && link.href === base + '/', 'a "call again" link once the call has ended: ' + JSON.stringify(link));
  await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.keyboard.press('Enter')]);
  check(await webWaitForText(page, 'Nein', 10000) &&
        await page.evaluate(() => document.getElementById('call-again').hidden), 'Enter on the link calls again');
  await page.setViewport({ width: 1400, height: 700 });
  await checkScaled(page, 'a window made 1400 x 700');
  await page.close();
  const again = await server.nextLine(/via=web (answer|ended)=/, 10000);
  check(/via=web ended=hang-up /.test(again ?? ''), 'the call made again ends with its tab: ' + again);

  // A phone: the page is laid out at the device's width.
  const phone = await browser.newPage();
  await phone.setViewport({ width: 390, height: 844, isMobile: true, hasTouch: true, deviceScaleFactor: 3 });
  await phone.goto(base + '/', { waitUntil: 'load' });
  check(await webWaitForText(phone, 'Nein', 10000), 'a phone draws the bar');
  const onPhone = await screenGeometry(phone);
  check(onPhone.windowWidth === 390, `the phone lays the page out at its own width: ${onPhone.windowWidth}`);
  await phone.close();
  const closed = await server.nextLine(/via=web (answer|ended)=/, 10000);
  check(/via=web ended=hang-up /.test(closed ?? ''), 'closing the tab ends the node: ' + closed);

  check(await upgradeStatus(port, 'http://evil.example') === 403, 'a foreign Origin is refused');
  const refused = await server.nextLine(/via=web (answer|ended)=/, 10000);
  check(/node=- peer=127\.0\.0\.1:\d+ via=web ended=refused reason="origin http:\/\/evil\.example not allowed" /.test(refused ?? ''),
        'the refusal is logged with its reason: ' + refused);
  check(await upgradeStatus(port, `http://127.0.0.1:${port}`) === 101, 'the page\'s own Origin is taken');
} finally {
  await browser?.finish();
  server.kill('SIGTERM');
}
console.log(`${passed} passed, ${failures.length} failed`);
process.exit(failures.length === 0 ? 0 : 1);
