// What the page's browser test and the README's picture of the page share:
// puppeteer-core from the build folder's npm packages driving Debian's
// chromium, headless; a `board serve --web` on a free port with its call log
// read line by line; the text the page's terminal shows.
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';

// Starts `board serve MODULE ARGS --web 127.0.0.1:0`; resolves to the server, its
// `port` and `nextLine(pattern, ms)` (the first log line that matches within `ms`, null when none).
export async function webServe(board, module, args = []) {
  const server = spawn(board, ['serve', module, ...args, '--web', '127.0.0.1:0'], { stdio: ['ignore', 'pipe', 'inherit'] });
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
  // A look still due from a wait that has ended takes no line: only a wait's first answer counts.
  server.nextLine = (pattern, ms) => new Promise((resolve) => {
    const deadline = Date.now() + ms;
    let answered = false;
    const look = () => {
      if (answered) return;
      const index = lines.findIndex((line) => pattern.test(line));
      if (index >= 0 || Date.now() >= deadline) {
        answered = true;
        return resolve(index >= 0 ? lines.splice(index, 1)[0] : null);
      }
      waiters.push(look);
      setTimeout(look, Math.min(200, deadline - Date.now()));
    };
    look();
  });
  const listening = await server.nextLine(/^\S+Z listening on 127\.0\.0\.1:\d+ \(web\)$/, 10000);
  if (!listening) {
    server.kill('SIGTERM');
    throw new Error(`board serve ${module} does not listen for the web`);
  }
  server.port = Number(listening.match(/:(\d+) /)[1]);
  return server;
}

// Launches Debian's chromium headless through puppeteer-core out of `nodeModules`,
// with a profile of its own; `browser.finish()` closes it and removes the profile.
export async function webBrowserLaunch(nodeModules) {
  const require = createRequire(resolve(nodeModules, '..', 'package.json'));
  const puppeteer = require('puppeteer-core');
  const profile = mkdtempSync(join(tmpdir(), 'board-web-'));
  const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
                '--disable-component-update', '--disable-sync', '--hide-scrollbars', `--user-data-dir=${profile}`];
  if (process.getuid() === 0) args.push('--no-sandbox');  // Chromium's sandbox refuses to run as root
  const browser = await puppeteer.launch({
    executablePath: execFileSync('sh', ['-c', 'command -v chromium'], { encoding: 'utf8' }).trim(),
    headless: true, args, pipe: true,
  });
  browser.finish = async () => {
    await browser.close();
    rmSync(profile, { recursive: true, force: true });
  };
  return browser;
}

// The text the terminal shows, row after row.
export async function webScreenText(page) {
  return page.evaluate(() => {
    const rows = document.querySelector('.xterm-rows');
    return rows ? Array.from(rows.children, (row) => row.textContent).join('\n') : '';
  });
}

// Waits until `seen(text)` holds for the terminal's text; false when it does not within `ms`.
export async function webWaitForScreen(page, seen, ms) {
  const deadline = Date.now() + ms;
  while (Date.now() < deadline) {
    if (seen(await webScreenText(page))) return true;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  return false;
}

// Waits until the terminal shows `text`; false when it does not within `ms`.
export function webWaitForText(page, text, ms) {
  return webWaitForScreen(page, (screen) => screen.includes(text), ms);
}
