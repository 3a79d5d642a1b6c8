// The web page in headless Chromium, driven by puppeteer-core: the page
// draws the bar from the board's WebSocket, ArrowRight and Enter answer it,
// closing the tab ends the node, every file comes from the board itself, and
// a WebSocket opened from a foreign Origin is refused.
//   node web_browser_test.mjs BOARD MODULE
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import http from 'node:http';
import puppeteer from 'puppeteer-core';

const [board, module] = process.argv.slice(2);
const failures = [];
let passed = 0;

// Records one check.
function check(ok, what) {
  if (ok) passed++;
  else failures.push(what);
  console.log((ok ? 'ok   ' : 'FAIL ') + what);
}

// The board server and its call log, line by line.
function startServer() {
  const server = spawn(board, ['serve', module, '--web', '127.0.0.1:0', '--idle-timeout', '60'],
                       { stdio: ['ignore', 'pipe', 'inherit'] });
  const lines = [];
  const waiters = [];
  let pending = '';
  server.stdout.on('data', (chunk) => {
    pending += chunk.toString();
    let newline;
    while ((newline = pending.indexOf('\n')) >= 0) {
      lines.push(pending.slice(0, newline));
      pending = pending.slice(newline + 1);
      for (const waiter of waiters.splice(0)) waiter();
    }
  });
  // The first log line that matches `pattern`, within `ms`; null when none comes.
  server.nextLine = (pattern, ms) => new Promise((resolve) => {
    const deadline = Date.now() + ms;
    const look = () => {
      const index = lines.findIndex((line) => pattern.test(line));
      if (index >= 0) return resolve(lines.splice(index, 1)[0]);
      if (Date.now() >= deadline) return resolve(null);
      waiters.push(look);
      setTimeout(look, Math.min(200, deadline - Date.now()));
    };
    look();
  });
  return server;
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

// The text the terminal shows, row after row.
async function screenText(page) {
  return page.evaluate(() => {
    const rows = document.querySelector('.xterm-rows');
    return rows ? Array.from(rows.children, (row) => row.textContent).join('\n') : '';
  });
}

// Waits until the terminal shows `text`; false when it does not within `ms`.
async function waitForText(page, text, ms) {
  const deadline = Date.now() + ms;
  while (Date.now() < deadline) {
    if ((await screenText(page)).includes(text)) return true;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  return false;
}

const server = startServer();
const listening = await server.nextLine(/^\S+Z listening on 127\.0\.0\.1:\d+ \(web\)$/, 10000);
if (!listening) {
  console.log('FAIL the server does not listen');
  process.exit(1);
}
const port = Number(listening.match(/:(\d+) /)[1]);
const base = `http://127.0.0.1:${port}`;

const profile = mkdtempSync(join(tmpdir(), 'board-web-test-'));
const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
              '--disable-component-update', '--disable-sync', `--user-data-dir=${profile}`];
if (process.getuid() === 0) args.push('--no-sandbox');
const browser = await puppeteer.launch({
  executablePath: execFileSync('sh', ['-c', 'command -v chromium'], { encoding: 'utf8' }).trim(),
  headless: true, args, pipe: true,
});

try {
  const page = await browser.newPage();
  await page.setViewport({ width: 1000, height: 600 });
  const foreign = [];
  page.on('request', (request) => { if (!request.url().startsWith(base)) foreign.push(request.url()); });
  await page.goto(base + '/', { waitUntil: 'load' });
  check(await waitForText(page, 'Nein', 10000), 'the page draws the bar');
  const screen = await screenText(page);
  check(screen.includes('Ja') && screen.includes('Cont') && screen.includes('Your choice:'), 'question and options shown');
  await page.keyboard.press('ArrowRight');
  await page.keyboard.press('Enter');
  check(await waitForText(page, 'Your answer: n', 10000), 'ArrowRight and Enter answer n');
  check(foreign.length === 0, 'every file comes from the board: ' + foreign.join(' '));
  const started = await server.nextLine(/via=web event=started /, 10000);
  check(/ term=xterm-256color size=\d+x\d+ agent="Mozilla\/5\.0 [^"]*HeadlessChrome/.test(started ?? ''),
        'the call\'s start is logged with the browser: ' + started);
  const answered = await server.nextLine(/via=web (answer|ended)=/, 10000);
  check(/^\S+Z node=\d+ peer=127\.0\.0\.1:\d+ via=web answer=n duration=/.test(answered ?? ''), 'the call is logged: ' + answered);
  await page.close();

  const second = await browser.newPage();
  await second.goto(base + '/', { waitUntil: 'load' });
  check(await waitForText(second, 'Nein', 10000), 'a second tab draws the bar');
  await second.close();
  const closed = await server.nextLine(/via=web (answer|ended)=/, 10000);
  check(/via=web ended=hang-up /.test(closed ?? ''), 'closing the tab ends the node: ' + closed);

  check(await upgradeStatus(port, 'http://evil.example') === 403, 'a foreign Origin is refused');
  const refused = await server.nextLine(/via=web (answer|ended)=/, 10000);
  check(/node=- peer=127\.0\.0\.1:\d+ via=web ended=refused reason="origin http:\/\/evil\.example not allowed" /.test(refused ?? ''),
        'the refusal is logged with its reason: ' + refused);
  check(await upgradeStatus(port, `http://127.0.0.1:${port}`) === 101, 'the page\'s own Origin is taken');
} finally {
  await browser.close();
  server.kill('SIGTERM');
  rmSync(profile, { recursive: true, force: true });
}
console.log(`${passed} passed, ${failures.length} failed`);
process.exit(failures.length === 0 ? 0 : 1);
