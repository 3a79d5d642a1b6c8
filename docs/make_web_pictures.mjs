// Renders the README's pictures of the web page: `board serve bar-jnc --web`
// called from headless Chromium (puppeteer-core, as the page's tests drive
// it), once in a 1024 x 768 window, which holds the 80 x 25 screen whole, and
// once on a 390 x 844 touch phone, with its readable font, the cells it holds
// and the keys below them; each as the bar first shows.
//   node make_web_pictures.mjs BOARD_PROGRAM NODE_MODULES OUTPUT_FOLDER
import { join } from 'node:path';
import { webBrowserLaunch, webServe, webWaitForText } from '../board/web/tests/web_browser.mjs';

const [board, nodeModules, out] = process.argv.slice(2);
const WAIT_MS = 10000;
const PICTURES = [
  { name: 'web-bar-jnc', viewport: { width: 1024, height: 768 } },
  { name: 'web-bar-jnc-phone', viewport: { width: 390, height: 844, isMobile: true, hasTouch: true } },
];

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
  for (const { name, viewport } of PICTURES) {
    const page = await browser.newPage();
    await page.setViewport(viewport);
    await page.goto(`http://127.0.0.1:${server.port}/`, { waitUntil: 'load' });
    if (!await webWaitForText(page, 'Cont', WAIT_MS)) throw new Error(`the page does not draw the bar in ${name}`);
    await picture(page, name);
    await page.close();
  }
} finally {
  await browser?.finish();
  server.kill('SIGTERM');
}
