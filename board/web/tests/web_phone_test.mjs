// The web page on a 390 x 844 phone with touch, in headless Chromium driven by
// puppeteer-core: it says it is connecting until its WebSocket opens, and
// plainly when the board cannot be reached; it draws in a readable font with
// the cells the phone holds and tells the board that size, so a bar that does
// not fit behind the question stands on a line of its own, and a turn of the
// phone sends its new size; a tap on an option
// answers, the on-screen Left, Right and Enter keys answer, and a tap beside
// the bar sends nothing; once the call has ended the bar is greyed out and the
// keys are gone.
//   node web_phone_test.mjs BOARD MODULE NODE_MODULES
import { webBrowserLaunch, webScreenText, webServe, webWaitForScreen, webWaitForText } from './web_browser.mjs';

const [board, module, nodeModules] = process.argv.slice(2);
const failures = [];
let passed = 0;
// The page's readable font size on a phone, in pixels (READABLE_PX in board-terminal.js).
const READABLE_PX = 14;
// A question too long for the bar behind it on the phone's line.
const QUESTION = 'Shall the board carry on with the call you have made?';

// Records one check.
function check(ok, what) {
  if (ok) passed++;
  else failures.push(what);
  console.log((ok ? 'ok   ' : 'FAIL ') + what);
}

// Opens the page as a 390 x 844 touch phone; with `hold`, the page's WebSocket
// opens only when the test calls window.boardOpen(); with `nowhere`, it is
// aimed at a path the board refuses.
async function phonePage(browser, url, { hold = false, nowhere = false } = {}) {
  const page = await browser.newPage();
  await page.setViewport({ width: 390, height: 844, isMobile: true, hasTouch: true, deviceScaleFactor: 3 });
  await page.evaluateOnNewDocument((hold, nowhere) => {
    const Real = window.WebSocket;
    const Held = function (url, protocols) {
      const socket = new Real(nowhere ? url.replace(/\/ws$/, '/nowhere') : url, protocols);
      if (!hold) return socket;
      const add = socket.addEventListener.bind(socket);
      const openers = [];
      socket.addEventListener = (type, listener, options) => {
        if (type === 'open') openers.push(listener);
        else add(type, listener, options);
      };
      window.boardOpen = () => openers.forEach((listener) => listener(new Event('open')));
      return socket;
    };
    Object.assign(Held, { CONNECTING: 0, OPEN: 1, CLOSING: 2, CLOSED: 3 });
    window.WebSocket = Held;
  }, hold, nowhere);
  await page.goto(url, { waitUntil: 'load' });
  return page;
}

// The page's status line and keys, the terminal's size and font, where its cells sit.
function phoneState(page) {
  return page.evaluate(() => {
    const status = document.getElementById('status');
    const keys = document.getElementById('keys');
    const rows = document.querySelector('.xterm-rows');
    const box = document.querySelector('.xterm-screen').getBoundingClientRect();
    const screen = document.querySelector('#screen .xterm');
    return {
      status: status.hidden ? '' : status.textContent, keys: !keys.hidden && keys.getBoundingClientRect().height > 0,
      link: document.getElementById('call-again').hidden ? '' : document.getElementById('call-again').textContent,
      fontSize: parseFloat(getComputedStyle(rows).fontSize), rows: rows.children.length,
      columns: Math.max(...Array.from(rows.children, (row) => row.textContent.length)),
      left: box.left, top: box.top, right: box.right, bottom: box.bottom,
      keysTop: keys.hidden ? innerHeight : keys.getBoundingClientRect().top,
      windowWidth: innerWidth, windowHeight: innerHeight, filter: getComputedStyle(screen).filter,
    };
  });
}

// The window point in the middle of `text`'s `nth` character on the terminal's row that holds it.
function pointOf(page, text, nth = 0) {
  return page.evaluate((text, nth) => {
    const rows = Array.from(document.querySelector('.xterm-rows').children);
    const row = rows.findIndex((r) => r.textContent.includes(text));
    if (row < 0) return null;
    const box = document.querySelector('.xterm-screen').getBoundingClientRect();
    const width = box.width / Math.max(...rows.map((r) => r.textContent.length));
    const height = box.height / rows.length;
    const column = rows[row].textContent.indexOf(text) + nth;
    return { x: box.left + (column + 0.5) * width, y: box.top + (row + 0.5) * height };
  }, text, nth);
}

// Taps the on-screen key named `name`, when it is shown.
async function tapKey(page, name) {
  const box = await (await page.$(`#keys button[data-key="${name}"]`)).boundingBox();
  if (box) await page.touchscreen.tap(box.x + box.width / 2, box.y + box.height / 2);
}

const server = await webServe(board, module, ['--idle-timeout', '60', '--question', QUESTION]);
const base = `http://127.0.0.1:${server.port}/`;
let browser = null;

try {
  browser = await webBrowserLaunch(nodeModules);

  const page = await phonePage(browser, base, { hold: true });
  await page.waitForFunction(() => typeof window.boardOpen === 'function', { timeout: 10000 });
  const waiting = await phoneState(page);
  check(/^Connecting/.test(waiting.status), `"connecting" shown until the WebSocket opens: "${waiting.status}"`);
  await page.evaluate(() => window.boardOpen());
  check(await webWaitForText(page, 'Nein', 10000), 'the phone draws the bar once the WebSocket is open');
  const shown = await phoneState(page);
  check(shown.status === '', `"connecting" gone once open: "${shown.status}"`);
  check(shown.fontSize === READABLE_PX, `the font is ${READABLE_PX} px, not shrunk to 80 columns: ${shown.fontSize}`);
  check(shown.windowWidth === 390 && shown.columns < 80 && shown.left >= 0 && shown.right <= 390.5 &&
        shown.right > 390 - 2 * READABLE_PX && shown.bottom <= shown.keysTop + 0.5 && shown.bottom > shown.keysTop - 2 * READABLE_PX,
        `as many cells as the phone holds above its keys, whole: ${JSON.stringify(shown)}`);
  check(shown.keys, 'Left, Right and Enter keys on the touch screen');
  const started = await server.nextLine(/via=web event=started /, 10000);
  check((started ?? '').includes(` size=${shown.columns}x${shown.rows} `), `the board is told the phone's size: ${started}`);
  const screen = await webScreenText(page);
  const barLine = screen.split('\n').find((row) => row.includes('Nein')) ?? '';
  check(screen.includes(QUESTION) && !barLine.includes('?'), `the bar on a line of its own: "${barLine}"`);

  const cont = await pointOf(page, 'Cont', 1);
  await page.touchscreen.tap(cont.x, cont.y);
  check(await webWaitForText(page, 'Your answer: c', 10000), 'a tap on Cont answers c');
  const answered = await server.nextLine(/via=web (answer|ended)=/, 10000);
  check(/ answer=c /.test(answered ?? ''), 'the call is logged with c: ' + answered);
  await page.waitForSelector('#call-again:not([hidden])', { timeout: 10000 }).catch(() => null);
  const over = await phoneState(page);
  check(/grayscale/.test(over.filter) && !over.keys && /ended/.test(over.link),
        `once the call has ended the bar is greyed out, the keys gone, a line says so: ${JSON.stringify(over)}`);
  await page.close();

  const again = await phonePage(browser, base);
  check(await webWaitForText(again, 'Nein', 10000), 'a second call draws the bar');
  await tapKey(again, 'right');
  await tapKey(again, 'right');
  await tapKey(again, 'left');
  check(await webWaitForText(again, '> Nein <', 10000), 'the keys Right, Right, Left choose Nein');
  const ja = await pointOf(again, 'Ja', 0);
  await again.touchscreen.tap(ja.x, ja.y);
  check(await webWaitForText(again, 'Your answer: j', 10000), 'a tap on Ja, left of the highlight, answers j');
  await again.close();

  const third = await phonePage(browser, base);
  check(await webWaitForText(third, 'Nein', 10000), 'a third call draws the bar');
  const question = await pointOf(third, 'carry', 0);
  await third.touchscreen.tap(question.x, question.y);
  const beside = await pointOf(third, 'Cont', 10);
  await third.touchscreen.tap(beside.x, beside.y);
  await third.touchscreen.tap(beside.x, beside.y + 200);
  await third.setViewport({ width: 844, height: 390, isMobile: true, hasTouch: true, deviceScaleFactor: 3 });
  // Wide enough on its side for the bar to stand behind the question again, on a fresh screen.
  check(await webWaitForScreen(third, (text) => text.split('\n').some((line) => line.includes('carry') &&
                                                   line.includes('Nein')) && text.split('Welcome').length === 2,
                               10000),
        'turned on its side, the phone tells the board its new size and the bar is drawn afresh for it');
  await tapKey(third, 'right');
  await tapKey(third, 'enter');
  check(await webWaitForText(third, 'Your answer: n', 10000), 'taps beside the bar send nothing; the keys Right, Enter answer n');
  await third.close();
  const logged = [];
  for (let call = 0; call < 2; call++) logged.push(await server.nextLine(/via=web (answer|ended)=/, 10000));
  check(/ answer=j /.test(logged[0] ?? '') && / answer=n /.test(logged[1] ?? ''), 'the calls are logged with j and n: ' + logged.join(' | '));

  const nowhere = await phonePage(browser, base, { nowhere: true });
  await nowhere.waitForSelector('#call-again:not([hidden])', { timeout: 10000 }).catch(() => null);
  const unreached = await phoneState(nowhere);
  check(/cannot be reached/.test(unreached.status) && unreached.link === 'Try again' && !unreached.keys,
        `a board that cannot be reached is said so: ${JSON.stringify(unreached)}`);
  await nowhere.close();
} finally {
  await browser?.finish();
  server.kill('SIGTERM');
}
console.log(`${passed} passed, ${failures.length} failed`);
process.exit(failures.length === 0 ? 0 : 1);
