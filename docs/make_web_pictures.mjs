// Renders the README's pictures of the web page: `board serve bar-jnc --web`
// called from headless Chromium (puppeteer-core, as the page's test drives
// it) in a 1280 x 800 window, which holds the 80 x 25 screen at Unifont's
// 16 x 32 pixels, twice its size, as the pictures of the bars are drawn;
// once as the bar first shows, once after a Right.
//   node make_web_pictures.mjs BOARD_PROGRAM NODE_MODULES OUTPUT_FOLDER
import { join } from 'node:path';
import { webBrowserLaunch, webScreenText, webServe, webWaitForScreen, webWaitForText } from '../board/web/tests/web_browser.mjs';

const [board, nodeModules, out] = process.argv.slice(2);
const WAIT_MS = 10000;

// Takes the window as OUTPUT_FOLDER/NAME.png, without the terminal's cursor, and says its path.
async function picture(page, name) {
  await page.evaluate(() => document.activeElement.blur());
  const file = join(out, name + '.png');
  await page.screenshot({ path: file });
  console.log(file);
}

const server = await webServe(board, 'bar-jnc');
let browser = null;
try {
  browser = await webBrowserLaunch(nodeModules);
  const page = await browser.newPage();
  await page.setViewport({ width: 1280, height: 800 });
  await page.goto(`http://127.0.0.1:${server.port}/`, { waitUntil: 'load' });
  if (!await webWaitForText(page, 'Cont', WAIT_MS)) throw new Error('the page does not draw the bar');
  const first = await webScreenText(page);
  await picture(page, 'web-bar-jnc');
  await page.focus('.xterm-helper-textarea');
  await page.keyboard.press('ArrowRight');
  if (!await webWaitForScreen(page, (screen) => screen !== first, WAIT_MS)) throw new Error('a Right does not move the bar');
  await picture(page, 'web-bar-jnc-right');
} finally {
  await browser?.finish();
  server.kill('SIGTERM');
}
